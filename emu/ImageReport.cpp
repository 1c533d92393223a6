// The image report of dxe-emu: read from the core's own state after the
// run, through its services, as the memory summary is.
#include "emu/ImageReport.h"

#include <cstdio>
#include <string>

#include "SignedImage.h"
#include "core/DxeMain.h"
#include "core/Handle.h"
#include "core/Image.h"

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
    if (HandleProtocol(Handle, P.Guid, &Interface) == EFI_SUCCESS)
      Names += (Names.empty() ? "" : ", ") + std::string(P.Name);
  }
  return Names.empty() ? "none" : Names;
}

} // namespace

void PrintImageReport() {
  // A run that ended inside a database edit leaves it half changed.
  if (gProtocolDatabaseLock.State != CORE_LOCK_RELEASED || gDxeCoreImageHandle == nullptr)
    return;
  const EFI_DEBUG_IMAGE_INFO_TABLE_HEADER &Table = gDebugImageInfoTableHeader;
  fprintf(stderr, "dxe-emu: debug-image-info table: %u image(s)\n", (unsigned)Table.TableSize);
  for (UINT32 I = 0; I < gDebugImageInfoTableCapacity; ++I) {
    const EFI_DEBUG_IMAGE_INFO_NORMAL *Entry = Table.EfiDebugImageInfoTable[I].NormalImage;
    if (Entry == nullptr)
      continue;
    const EFI_LOADED_IMAGE_PROTOCOL *Info = Entry->LoadedImageProtocolInstance;
    fprintf(stderr, "dxe-emu:   handle %p: %llu bytes at %p%s\n", Entry->ImageHandle,
            (unsigned long long)Info->ImageSize, Info->ImageBase,
            Entry->ImageHandle == gDxeCoreImageHandle ? " (the DXE core)" : "");
  }
  fprintf(stderr, "dxe-emu: core image handle %p: %s\n", gDxeCoreImageHandle,
          ImageProtocolsOn(gDxeCoreImageHandle).c_str());
  if (gLoadPeImage.Handle != nullptr)
    fprintf(stderr, "dxe-emu: loader handle %p: %s\n", gLoadPeImage.Handle,
            ImageProtocolsOn(gLoadPeImage.Handle).c_str());
}

} // namespace emu
