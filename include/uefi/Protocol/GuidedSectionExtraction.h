// GUIDed section extraction protocol. It has no GUID of its own: a
// handler installs it under the GUID of the section format it decodes (the
// section's SectionDefinitionGuid), and the core looks a handler up by that
// GUID when it meets such a section.
#pragma once
#include "uefi/UefiServices.h"
#include "uefi/PiFirmwareFile.h"

typedef struct EFI_GUIDED_SECTION_EXTRACTION_PROTOCOL EFI_GUIDED_SECTION_EXTRACTION_PROTOCOL;

// InputSection is the whole section, header included. *OutputBuffer is
// allocated by the handler from pool and freed by the caller.
typedef EFI_STATUS(EFIAPI *EFI_EXTRACT_GUIDED_SECTION)(
    const EFI_GUIDED_SECTION_EXTRACTION_PROTOCOL *This, const VOID *InputSection,
    VOID **OutputBuffer, UINTN *OutputSize, UINT32 *AuthenticationStatus);

struct EFI_GUIDED_SECTION_EXTRACTION_PROTOCOL {
  EFI_EXTRACT_GUIDED_SECTION ExtractSection;
};
static_assert(sizeof(EFI_GUIDED_SECTION_EXTRACTION_PROTOCOL) == 8);
