// Network interface identifier: how a platform network stack finds a
// network interface's driver interface. For an UNDI driver, Id is the
// address of its "!PXE" descriptor (which holds the UNDI entry point) and
// IfNum the interface number that command blocks carry.
#pragma once
#include "uefi/UefiBaseType.h"

#define EFI_NETWORK_INTERFACE_IDENTIFIER_PROTOCOL_REVISION 0x00010000ULL

// Type: the kind of interface Id points at.
typedef enum : UINT8 {
  EfiNetworkInterfaceUndi = 1,
} EFI_NETWORK_INTERFACE_TYPE;

typedef struct {
  UINT64 Revision;
  UINT64 Id;        // for UNDI: address of the "!PXE" descriptor
  UINT64 ImageAddr; // an option ROM image holding the interface; 0 when none
  UINT32 ImageSize;
  CHAR8 StringId[4]; // "UNDI", not terminated
  UINT8 Type;        // EFI_NETWORK_INTERFACE_TYPE
  UINT8 MajorVer;
  UINT8 MinorVer;
  BOOLEAN Ipv6Supported;
  UINT16 IfNum; // interface number, low 16 bits
} EFI_NETWORK_INTERFACE_IDENTIFIER_PROTOCOL;
static_assert(sizeof(EFI_NETWORK_INTERFACE_IDENTIFIER_PROTOCOL) == 40);
static_assert(OFFSET_OF(EFI_NETWORK_INTERFACE_IDENTIFIER_PROTOCOL, ImageSize) == 24);
static_assert(OFFSET_OF(EFI_NETWORK_INTERFACE_IDENTIFIER_PROTOCOL, StringId) == 28);
static_assert(OFFSET_OF(EFI_NETWORK_INTERFACE_IDENTIFIER_PROTOCOL, Type) == 32);
static_assert(OFFSET_OF(EFI_NETWORK_INTERFACE_IDENTIFIER_PROTOCOL, Ipv6Supported) == 35);
static_assert(OFFSET_OF(EFI_NETWORK_INTERFACE_IDENTIFIER_PROTOCOL, IfNum) == 36);
