// The volume listing that dxe-emu prints after a run.
#include "emu/VolumeListing.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "core/HostView.h"
#include "tools/common/Guid.h"
#include "uefi/Guids.h"
#include "uefi/PiHob.h"
#include "uefi/Protocol/FirmwareVolume2.h"

namespace emu {

namespace {

// Any other type gives nullptr, and the caller then prints the raw number, e.g. "type 0x0b".
const char *FileTypeName(EFI_FV_FILETYPE Type) {
  switch (Type) {
  case EFI_FV_FILETYPE_RAW:
    return "raw";
  case EFI_FV_FILETYPE_FREEFORM:
    return "freeform";
  case EFI_FV_FILETYPE_DXE_CORE:
    return "DXE core";
  case EFI_FV_FILETYPE_DRIVER:
    return "driver";
  case EFI_FV_FILETYPE_APPLICATION:
    return "application";
  case EFI_FV_FILETYPE_FIRMWARE_VOLUME_IMAGE:
    return "volume image";
  default:
    return nullptr;
  }
}

// What a file's sections say: its user-interface name and the size of its
// first RAW section, decoded from whatever encapsulation holds it.
std::string Sections(EFI_FIRMWARE_VOLUME2_PROTOCOL *Fv, const EFI_GUID &Name) {
  std::string Out;
  VOID *Buffer = nullptr;
  UINTN Size = 0;
  UINT32 Authentication;
  if (Fv->ReadSection(Fv, &Name, EFI_SECTION_USER_INTERFACE, 0, &Buffer, &Size, &Authentication) ==
      EFI_SUCCESS) {
    Out += ", \"";
    // Size counts bytes and each step takes one CHAR16: with 12 bytes holding "Shell" and its NUL,
    // units 0 to 4 are copied and the loop stops at the NUL in unit 5. A unit is cut to its low
    // byte, so non-ASCII names come out garbled.
    for (UINTN I = 0; I + 1 < Size && ((const CHAR16 *)Buffer)[I / 2] != 0; I += 2)
      Out += (char)((const CHAR16 *)Buffer)[I / 2];
    Out += "\"";
    // With Buffer NULL on entry, ReadSection allocates the section's copy, which the caller must
    // release with FreePool.
    gInspectServices.FreePool(Buffer);
  }
  // Resetting Buffer makes the second read allocate afresh instead of writing into the pool just
  // freed.
  Buffer = nullptr;
  if (Fv->ReadSection(Fv, &Name, EFI_SECTION_RAW, 0, &Buffer, &Size, &Authentication) ==
      EFI_SUCCESS) {
    Out += ", RAW section of " + std::to_string(Size) + " bytes";
    gInspectServices.FreePool(Buffer);
  }
  return Out;
}

void PrintFiles(EFI_FIRMWARE_VOLUME2_PROTOCOL *Fv) {
  // A Key of 0 starts the enumeration at the volume's first file; GetNextFile advances it, and any
  // failure, including the end of the volume, ends the listing.
  UINTN Key = 0;
  for (;;) {
    // Type is both a filter read by GetNextFile and the found type it writes, so it is set back to
    // ALL on each pass.
    EFI_FV_FILETYPE Type = EFI_FV_FILETYPE_ALL;
    EFI_GUID Name;
    EFI_FV_FILE_ATTRIBUTES Attributes;
    UINTN Size;
    if (Fv->GetNextFile(Fv, &Key, &Type, &Name, &Attributes, &Size) != EFI_SUCCESS)
      return;
    const char *TypeName = FileTypeName(Type);
    char Number[16];
    snprintf(Number, sizeof Number, "type 0x%02x", Type);
    fprintf(stderr, "dxe-emu:   %s  %-12s %6llu bytes%s\n", host::GuidText(Name).c_str(),
            TypeName != nullptr ? TypeName : Number, (unsigned long long)Size,
            Type == EFI_FV_FILETYPE_RAW ? "" : Sections(Fv, Name).c_str());
  }
}

} // namespace

EFI_HANDLE VolumeBlockHandleAt(uint64_t Address) {
  UINTN Count = 0;
  EFI_HANDLE *Handles = nullptr;
  if (gInspectServices.LocateHandleBuffer(ByProtocol, &gEfiFirmwareVolumeBlockProtocolGuid, nullptr,
                                          &Count, &Handles) != EFI_SUCCESS)
    return nullptr;
  EFI_HANDLE Found = nullptr;
  for (UINTN I = 0; I < Count && Found == nullptr; ++I) {
    VOID *Fvb = nullptr;
    if (gInspectServices.HandleProtocol(Handles[I], &gEfiFirmwareVolumeBlockProtocolGuid, &Fvb) !=
        EFI_SUCCESS)
      continue;
    UINT64 Base = 0;
    // Only an exact match on the base counts: a block instance made at any other address is not
    // this volume's.
    if (InspectVolumeBlockBase(Fvb, &Base) && Base == Address)
      Found = Handles[I];
  }
  // The handle array from LocateHandleBuffer belongs to the caller and is freed whether or not a
  // match was found.
  gInspectServices.FreePool(Handles);
  return Found;
}

EFI_FIRMWARE_VOLUME2_PROTOCOL *ProducedVolumeAt(uint64_t Address) {
  EFI_HANDLE Handle = VolumeBlockHandleAt(Address);
  VOID *Fv = nullptr;
  // A block handle without the firmware-volume protocol means the core refused the volume, and
  // NULL is returned just as for a volume it never saw.
  if (Handle == nullptr ||
      gInspectServices.HandleProtocol(Handle, &gEfiFirmwareVolume2ProtocolGuid, &Fv) != EFI_SUCCESS)
    return nullptr;
  return (EFI_FIRMWARE_VOLUME2_PROTOCOL *)Fv;
}

bool ProtocolDatabaseReadable() {
  return InspectProtocolDatabaseReadable() && InspectMemoryReadable();
}

std::vector<HandedVolume> HandedVolumes(const void *HobList) {
  std::vector<HandedVolume> Volumes;
  const uint8_t *Hob = (const uint8_t *)HobList;
  // The list ends at its end HOB; a HOB too short to step over, or a list
  // longer than any hand-off, ends the walk too.
  for (int Count = 0; Hob != nullptr && Count < 0x10000; ++Count) {
    EFI_HOB_GENERIC_HEADER Header;
    // The header is copied out rather than cast, so a HOB at any alignment can be read.
    memcpy(&Header, Hob, sizeof Header);
    if (Header.HobType == EFI_HOB_TYPE_END_OF_HOB_LIST || Header.HobLength < sizeof Header)
      break;
    // A volume HOB shorter than the extended structure is skipped rather than read past its end.
    if (Header.HobType == EFI_HOB_TYPE_FV &&
        Header.HobLength >= sizeof(EFI_HOB_FIRMWARE_VOLUME_EX)) {
      EFI_HOB_FIRMWARE_VOLUME_EX Volume;
      memcpy(&Volume, Hob, sizeof Volume);
      Volumes.push_back(
          {Volume.BaseAddress,
           Volume.AlternateAddress != 0 ? Volume.AlternateAddress : Volume.BaseAddress,
           Volume.Length});
    }
    Hob += Header.HobLength;
  }
  return Volumes;
}

void PrintVolumes(const void *HobList) {
  // A run that ended inside a database edit leaves it half changed.
  if (HobList == nullptr || !ProtocolDatabaseReadable())
    return;
  for (const HandedVolume &Volume : HandedVolumes(HobList)) {
    // The lookup uses Address, where the core reads the volume, and not Base.
    EFI_FIRMWARE_VOLUME2_PROTOCOL *Fv = ProducedVolumeAt(Volume.Address);
    fprintf(stderr, "dxe-emu: firmware volume at 0x%llx (%llu bytes)%s\n",
            (unsigned long long)Volume.Address, (unsigned long long)Volume.Length,
            Fv != nullptr ? ":" : ": not produced");
    if (Fv != nullptr)
      PrintFiles(Fv);
  }
}

} // namespace emu
