// NicLinkInfoProtocol: the network driver's link state and link speed of one
// interface, installed on the interface's child handle.
//
//   NIC_LINK_INFO_PROTOCOL *Info;  // from the child handle
//   VOID *Block = nullptr;
//   UINTN Size = 0;
//   Status = Info->GetLinkInfo(Info, &gEfiAdapterInfoMediaStateGuid, &Block, &Size);
//   // EFI_SUCCESS: link up; EFI_NOT_READY: the link came up since the last
//   // look; EFI_NO_MEDIA: no link.
//
//   NIC_LINK_SPEED_INFO Speed;
//   VOID *Out = &Speed;
//   Size = sizeof Speed;
//   Status = Info->GetLinkInfo(Info, &gNicLinkSpeedInfoTypeGuid, &Out, &Size);
#pragma once
#include "uefi/UefiBaseType.h"

#define NIC_LINK_INFO_PROTOCOL_GUID                                                                \
  {                                                                                                \
    0x34FA1B05, 0x4172, 0x445B, {                                                                  \
      0xB7, 0xFB, 0xB7, 0x9E, 0xFA, 0x6B, 0xC3, 0xDC                                               \
    }                                                                                              \
  }
inline constexpr EFI_GUID gNicLinkInfoProtocolGuid = NIC_LINK_INFO_PROTOCOL_GUID;

// Information type whose block is a NIC_LINK_SPEED_INFO, written into the
// caller's buffer (*InformationBlock).
#define NIC_LINK_SPEED_INFO_TYPE_GUID                                                              \
  {                                                                                                \
    0xE9BE96AE, 0x142E, 0x451D, {                                                                  \
      0xB8, 0x21, 0xC6, 0x72, 0x1C, 0x34, 0x14, 0x0C                                               \
    }                                                                                              \
  }
inline constexpr EFI_GUID gNicLinkSpeedInfoTypeGuid = NIC_LINK_SPEED_INFO_TYPE_GUID;

// Speed codes of NIC_LINK_SPEED_INFO.
#define NIC_LINK_SPEED_UNKNOWN 0
#define NIC_LINK_SPEED_10M 1
#define NIC_LINK_SPEED_100M 2
#define NIC_LINK_SPEED_1000M 3
#define NIC_LINK_SPEED_INFO_FLAGS 0x8000

typedef struct {
  UINT64 Reserved;  // 0
  UINT64 SpeedCode; // NIC_LINK_SPEED_*
  UINT64 Flags;     // NIC_LINK_SPEED_INFO_FLAGS
} NIC_LINK_SPEED_INFO;
static_assert(sizeof(NIC_LINK_SPEED_INFO) == 24);

typedef struct NIC_LINK_INFO_PROTOCOL NIC_LINK_INFO_PROTOCOL;

typedef EFI_STATUS(EFIAPI *NIC_GET_LINK_INFO)(NIC_LINK_INFO_PROTOCOL *This,
                                              const EFI_GUID *InformationType,
                                              VOID **InformationBlock, UINTN *InformationBlockSize);

struct NIC_LINK_INFO_PROTOCOL {
  NIC_GET_LINK_INFO GetLinkInfo;
};
static_assert(sizeof(NIC_LINK_INFO_PROTOCOL) == 8);
