// The image probe protocol: the hook a probe image reports to from its
// entry point. The image-service tests install it and do each row's work
// on the image's behalf; the board's recovery stand-ins install it in
// boots, where the application probe is the booter a recovery image
// holds, to record each run and name the status the booter returns.
//
//   IMAGE_PROBE_PROTOCOL *Probe;
//   if (!EFI_ERROR(gBS->LocateProtocol(&gImageProbeProtocolGuid, nullptr, (VOID **)&Probe)))
//     return Probe->Entered(Probe, ImageHandle, SystemTable);
#pragma once
#include "uefi/UefiServices.h"

// {3A8F61D2-7C4B-4E19-9D05-B6E2A1F4C387}
#define IMAGE_PROBE_PROTOCOL_GUID                                                                  \
  {                                                                                                \
    0x3a8f61d2, 0x7c4b, 0x4e19, {                                                                  \
      0x9d, 0x05, 0xb6, 0xe2, 0xa1, 0xf4, 0xc3, 0x87                                               \
    }                                                                                              \
  }

inline constexpr EFI_GUID gImageProbeProtocolGuid = IMAGE_PROBE_PROTOCOL_GUID;

typedef struct IMAGE_PROBE_PROTOCOL IMAGE_PROBE_PROTOCOL;

// Returns what the entry returns (the exit probe passes it to Exit).
typedef EFI_STATUS(EFIAPI *IMAGE_PROBE_ENTERED)(IMAGE_PROBE_PROTOCOL *This, EFI_HANDLE ImageHandle,
                                                EFI_SYSTEM_TABLE *SystemTable);

struct IMAGE_PROBE_PROTOCOL {
  IMAGE_PROBE_ENTERED Entered;
};
