// libFuzzer target: any bytes as a driver's dependency expression, in an
// exact-size heap copy (a read past its end is caught), with a look-up
// that answers from the GUID's first byte. Checks what the evaluator
// promises: it ends, it changes only PUSH opcodes (to the satisfied form,
// and only those whose protocol was found), and a second evaluation of the
// rewritten copy gives the same result and asks for no found GUID again.
// The walk the dispatcher reads a file by reads the same exact-size copy
// first, and whenever it says the expression never holds, the evaluator
// gives FALSE with every protocol found and with none found. The one byte
// the two read apart is the found-PUSH mark: the evaluator takes it for
// the PUSH it replaced in its copy, the walk for no opcode of a file, and
// the dispatcher keeps such a file's copy empty.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/Depex.h"
#include "core/tests/FuzzCoreMemory.h"

namespace {

DepexStack gStack = {};

void Check(bool Condition) {
  if (!Condition)
    abort();
}

struct Asked {
  std::vector<EFI_GUID> Found;
  bool AskedFoundAgain = false;
};

BOOLEAN Lookup(const EFI_GUID *Protocol, VOID *Context) {
  auto *A = (Asked *)Context;
  for (const EFI_GUID &G : A->Found)
    if (memcmp(&G, Protocol, sizeof G) == 0)
      A->AskedFoundAgain = true;
  BOOLEAN Installed = (Protocol->Data1 & 1) != 0 ? TRUE : FALSE;
  if (Installed)
    A->Found.push_back(*Protocol);
  return Installed;
}

BOOLEAN Everything(const EFI_GUID *, VOID *) {
  return TRUE;
}
BOOLEAN Nothing(const EFI_GUID *, VOID *) {
  return FALSE;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  StartFuzzCoreMemory();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  if (Size > (1u << 16))
    return 0;
  std::vector<uint8_t> Original(Data, Data + Size);
  uint8_t *Copy = (uint8_t *)malloc(Size == 0 ? 1 : Size);
  memcpy(Copy, Data, Size);

  DEPEX_WALK Walk;
  WalkDepex(Copy, Size, &Walk);
  bool MarkedByTheFile = Walk.Shape == DepexNotAnOpcode && Walk.Byte == DEPEX_SATISFIED_PUSH;
  if (DepexNeverHolds(&Walk) && !MarkedByTheFile) {
    for (bool Installed : {true, false}) {
      Check(EvaluateDepex(Copy, Size, Installed ? Everything : Nothing, nullptr, &gStack) == FALSE);
      Check(memcmp(Copy, Data, Size) == 0); // nothing was looked up, nothing rewritten
    }
  }
  Asked First;
  BOOLEAN Result = EvaluateDepex(Copy, Size, Lookup, &First, &gStack);
  for (size_t I = 0; I < Size; ++I)
    Check(Copy[I] == Original[I] ||
          (Original[I] == EFI_DEP_PUSH && Copy[I] == DEPEX_SATISFIED_PUSH));

  // The found GUIDs stay found; every other GUID gets the same answer.
  Asked Second;
  Second.Found = First.Found;
  Check(EvaluateDepex(Copy, Size, Lookup, &Second, &gStack) == Result);
  Check(!Second.AskedFoundAgain);
  free(Copy);
  return 0;
}
