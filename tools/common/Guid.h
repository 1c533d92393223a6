// GUIDs in registry form (8-4-4-4-12 hex digits), as dxe-emu's reports
// and the host tools write them and as manifests, board files and command
// lines give them.
//
//   host::GuidText(gEfiFirmwareFileSystem2Guid)   "8C8CE578-8A3D-4F1C-9935-896185C32DD3"
//   EFI_GUID G;
//   host::ParseGuid("8c8ce578-8a3d-4f1c-9935-896185c32dd3", &G)   true
#pragma once
#include <string>
#include <string_view>

#include "uefi/UefiBaseType.h"

namespace host {

// Upper-case digits, the firmware's own GUID form, so that a report's
// GUID can be searched for in the firmware's log.
std::string GuidText(const EFI_GUID &Guid);

// Exactly 36 characters: hyphens at 8, 13, 18 and 23 and a hex digit of
// either case everywhere else (no sign, no space, no braces). False, with
// Guid left as it was, for anything else.
bool ParseGuid(std::string_view Text, EFI_GUID *Guid);

} // namespace host
