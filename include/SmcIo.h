// SmcIoProtocol: SMC key access for drivers, produced by another firmware
// module and found with LocateProtocol. Keys are SmcKey values (SmcKey.h);
// a value is 1 to SMC_KEY_VALUE_MAX bytes.
//
//   SMC_IO_PROTOCOL *Smc;
//   UINT8 Size;
//   UINT32 Type;
//   UINT8 Attributes;
//   UINT8 Mac[6];
//   if (!EFI_ERROR(gBS->LocateProtocol(&gSmcIoProtocolGuid, nullptr, (VOID **)&Smc)) &&
//       !EFI_ERROR(Smc->GetKeyInfo(Smc, SMC_KEY('R', 'M', 'A', 'C'), &Size, &Type, &Attributes)) &&
//       Size == sizeof Mac)
//     Status = Smc->ReadValue(Smc, SMC_KEY('R', 'M', 'A', 'C'), Size, Mac);
//
// Only the members below are ever called; the other slots of the table are
// the producer's and are not part of this interface.
#pragma once
#include "SmcKey.h"
#include "uefi/UefiBaseType.h"

#define SMC_IO_PROTOCOL_GUID                                                                       \
  {                                                                                                \
    0x17407E5A, 0xAF6C, 0x4EE8, {                                                                  \
      0x98, 0xA8, 0x00, 0x21, 0x04, 0x53, 0xCD, 0xD9                                               \
    }                                                                                              \
  }
inline constexpr EFI_GUID gSmcIoProtocolGuid = SMC_IO_PROTOCOL_GUID;

typedef struct SMC_IO_PROTOCOL SMC_IO_PROTOCOL;

// A slot of the table that no caller in this firmware uses.
typedef EFI_STATUS(EFIAPI *SMC_IO_UNUSED)(SMC_IO_PROTOCOL *This);
// Fills Size bytes of Value with the key's value.
typedef EFI_STATUS(EFIAPI *SMC_IO_READ_VALUE)(SMC_IO_PROTOCOL *This, SmcKey Key, UINT8 Size,
                                              VOID *Value);
// Stores Size bytes as the key's value.
typedef EFI_STATUS(EFIAPI *SMC_IO_WRITE_VALUE)(SMC_IO_PROTOCOL *This, SmcKey Key, UINT8 Size,
                                               VOID *Value);
// The key's value length in *Size, its four-character type in *Type and its
// attribute byte in *Attributes.
typedef EFI_STATUS(EFIAPI *SMC_IO_GET_KEY_INFO)(SMC_IO_PROTOCOL *This, SmcKey Key, UINT8 *Size,
                                                UINT32 *Type, UINT8 *Attributes);

struct SMC_IO_PROTOCOL {
  SMC_IO_UNUSED Unused0;
  SMC_IO_READ_VALUE ReadValue;
  SMC_IO_WRITE_VALUE WriteValue;
  SMC_IO_UNUSED Unused3;
  SMC_IO_UNUSED Unused4;
  SMC_IO_UNUSED Unused5;
  SMC_IO_GET_KEY_INFO GetKeyInfo;
};
static_assert(sizeof(SMC_IO_PROTOCOL) == 56);
static_assert(OFFSET_OF(SMC_IO_PROTOCOL, ReadValue) == 8);
static_assert(OFFSET_OF(SMC_IO_PROTOCOL, WriteValue) == 16);
static_assert(OFFSET_OF(SMC_IO_PROTOCOL, GetKeyInfo) == 48);
