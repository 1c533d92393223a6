// NiiPointerProtocol: the network driver's pointer to an interface's
// network-interface-identifier record, installed on the controller handle
// and on the interface's child handle. Its interface is a single pointer.
//
//   NII_POINTER_PROTOCOL *Pointer;
//   gBS->HandleProtocol(Controller, &gNiiPointerProtocolGuid, (VOID **)&Pointer);
//   EFI_NETWORK_INTERFACE_IDENTIFIER_PROTOCOL *Nii = Pointer->Nii;
#pragma once
#include "uefi/Protocol/NetworkInterfaceIdentifier.h"

#define NII_POINTER_PROTOCOL_GUID                                                                  \
  {                                                                                                \
    0xE3161450, 0xAD0F, 0x11D9, {                                                                  \
      0x96, 0x69, 0x08, 0x00, 0x20, 0x0C, 0x9A, 0x66                                               \
    }                                                                                              \
  }
inline constexpr EFI_GUID gNiiPointerProtocolGuid = NII_POINTER_PROTOCOL_GUID;

typedef struct {
  EFI_NETWORK_INTERFACE_IDENTIFIER_PROTOCOL *Nii;
} NII_POINTER_PROTOCOL;
static_assert(sizeof(NII_POINTER_PROTOCOL) == 8);
