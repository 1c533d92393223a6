// The image report of dxe-emu: read from the core's own state after the
// run, through its services, as the memory summary is.
#include "emu/ImageReport.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "ImageUuid.h"
#include "SignedImage.h"
#include "core/HostView.h"
#include "tools/common/Guid.h"
#include "uefi/Guids.h"
#include "uefi/Protocol/LoadedImage.h"

namespace emu {

namespace {

// The names of the image protocols a handle carries, among those the core
// installs at start-up.
std::string ImageProtocolsOn(EFI_HANDLE Handle) {
  struct Named {
    const EFI_GUID *Guid;
    const char *Name;
  };
  const Named kProtocols[] = {
      {&gEfiLoadedImageProtocolGuid, "loaded image"},
      {&gEfiLoadPeImageProtocolGuid, "PE image loader"},
      {&gImageVerificationProtocolGuid, "image verification"},
      {&gImageLoadPolicyProtocolGuid, "image load policy"},
  };
  std::string Names;
  for (const Named &P : kProtocols) {
    VOID *Interface = nullptr;
    if (gInspectServices.HandleProtocol(Handle, P.Guid, &Interface) == EFI_SUCCESS)
      Names += (Names.empty() ? "" : ", ") + std::string(P.Name);
  }
  return Names.empty() ? "none" : Names;
}

// The image-UUID table as a host debugger finds it: through the system
// table's configuration table, up to its first empty entry. Everything it
// points to is checked to lie in RAM before it is read.
void PrintImageUuidTable(uint64_t RamBase, uint64_t RamSize) {
  auto InRam = [&](uint64_t Address, uint64_t Size) {
    return Address >= RamBase && Address - RamBase <= RamSize &&
           Size <= RamSize - (Address - RamBase);
  };
  static const EFI_GUID Guid = IMAGE_UUID_TABLE_GUID;
  const IMAGE_UUID_ENTRY *Table = nullptr;
  const EFI_SYSTEM_TABLE *St = InspectSystemTable();
  for (UINTN I = 0; St != nullptr && I < St->NumberOfTableEntries; ++I) {
    const EFI_CONFIGURATION_TABLE &T = St->ConfigurationTable[I];
    if (memcmp(&T.VendorGuid, &Guid, sizeof Guid) == 0)
      Table = (const IMAGE_UUID_ENTRY *)T.VendorTable;
  }
  if (Table == nullptr)
    return;
  // The table never holds more entries than its pages do; at most this
  // many are listed.
  constexpr size_t kMaxListed = 4096;
  size_t Count = 0;
  while (Count < kMaxListed && InRam((uint64_t)(uintptr_t)&Table[Count], sizeof *Table) &&
         Table[Count].ImageBase != 0)
    ++Count;
  fprintf(stderr, "dxe-emu: image UUID table: %zu image(s)\n", Count);
  for (size_t I = 0; I < Count; ++I) {
    const IMAGE_UUID_ENTRY &E = Table[I];
    std::string Name = I == 0 ? "(the DXE core)" : "(no name)";
    if (E.DebugName != 0 && InRam(E.DebugName, 1)) {
      Name.clear();
      for (uint64_t A = E.DebugName; InRam(A, 1) && Name.size() < 260; ++A) {
        char C = *(const char *)(uintptr_t)A;
        if (C == '\0')
          break;
        Name += C >= 0x20 && C < 0x7F ? C : '?';
      }
    }
    fprintf(stderr, "dxe-emu:   %#llx  %s  %s\n", (unsigned long long)E.ImageBase,
            host::GuidText(E.ImageUuid).c_str(), Name.c_str());
  }
}

} // namespace

void PrintImageReport(uint64_t RamBase, uint64_t RamSize) {
  // A run that ended inside a database edit leaves it half changed.
  EFI_HANDLE CoreImage = InspectCoreImageHandle();
  if (!InspectProtocolDatabaseReadable() || CoreImage == nullptr)
    return;
  UINT32 Capacity;
  const EFI_DEBUG_IMAGE_INFO_TABLE_HEADER &Table = *InspectDebugImageInfoTable(&Capacity);
  fprintf(stderr, "dxe-emu: debug-image-info table: %u image(s)\n", (unsigned)Table.TableSize);
  for (UINT32 I = 0; I < Capacity; ++I) {
    const EFI_DEBUG_IMAGE_INFO_NORMAL *Entry = Table.EfiDebugImageInfoTable[I].NormalImage;
    if (Entry == nullptr)
      continue;
    const EFI_LOADED_IMAGE_PROTOCOL *Info = Entry->LoadedImageProtocolInstance;
    fprintf(stderr, "dxe-emu:   handle %p: %llu bytes at %p%s\n", Entry->ImageHandle,
            (unsigned long long)Info->ImageSize, Info->ImageBase,
            Entry->ImageHandle == CoreImage ? " (the DXE core)" : "");
  }
  PrintImageUuidTable(RamBase, RamSize);
  fprintf(stderr, "dxe-emu: core image handle %p: %s\n", CoreImage,
          ImageProtocolsOn(CoreImage).c_str());
  if (EFI_HANDLE Loader = InspectImageLoaderHandle())
    fprintf(stderr, "dxe-emu: loader handle %p: %s\n", Loader, ImageProtocolsOn(Loader).c_str());
}

} // namespace emu
