// Assertions of the firmware. A failed ASSERT calls DebugAssert, which hands
// the failure to gDebugAssertHook when one is set (the core routes it to its
// debug services, which log it and may stop in the debugger) and otherwise
// executes an invalid opcode, so the failure is an exception at the exact
// place instead of corrupted state later.
//
//   ASSERT(Entry->Signature == IHANDLE_SIGNATURE);
//   ASSERT_EFI_ERROR(Status);   // Status must be a success code
//
// Assertions are compiled in unless NDEBUG is defined.
#pragma once
#include "uefi/UefiBaseType.h"

typedef void(EFIAPI *DEBUG_ASSERT_HOOK)(const CHAR8 *FileName, UINTN LineNumber,
                                        const CHAR8 *Description);

// NULL until a module installs its own. When the hook returns, so does
// DebugAssert: the hook has decided to go on (a debugger resumed, say).
extern DEBUG_ASSERT_HOOK gDebugAssertHook;

void DebugAssert(const CHAR8 *FileName, UINTN LineNumber, const CHAR8 *Description);

#if defined(__FILE_NAME__)
#define DEBUG_FILE_NAME __FILE_NAME__
#else
#define DEBUG_FILE_NAME __FILE__
#endif

#if !defined(NDEBUG)
#define FW_ASSERTS_ENABLED 1
#define ASSERT(Expression)                                                                         \
  do {                                                                                             \
    if (!(Expression))                                                                             \
      DebugAssert(DEBUG_FILE_NAME, __LINE__, #Expression);                                         \
  } while (0)
#else
#define FW_ASSERTS_ENABLED 0
// Not evaluated, but still parsed, so that a release build catches names
// that only assertions use.
#define ASSERT(Expression)                                                                         \
  do {                                                                                             \
    (void)sizeof(!(Expression));                                                                   \
  } while (0)
#endif

#define ASSERT_EFI_ERROR(StatusParameter) ASSERT(!EFI_ERROR(StatusParameter))
