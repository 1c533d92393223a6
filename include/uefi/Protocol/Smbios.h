// EFI_SMBIOS_PROTOCOL: the producer of the SMBIOS structure table. Drivers
// add their records through it; it gives each a handle, keeps a copy and
// publishes the table behind an entry point in the configuration tables.
//
//   EFI_SMBIOS_PROTOCOL *Smbios;
//   EFI_SMBIOS_HANDLE Handle = SMBIOS_HANDLE_PI_RESERVED;   // "give me one"
//   if (!EFI_ERROR(gBS->LocateProtocol(&gEfiSmbiosProtocolGuid, nullptr, (VOID **)&Smbios)))
//     Status = Smbios->Add(Smbios, nullptr, &Handle, (EFI_SMBIOS_TABLE_HEADER *)Record);
//
// A record passed to Add is its formatted area followed by its string set;
// Add copies it, so the caller may free it at once.
#pragma once
#include "uefi/Smbios.h"
#include "uefi/UefiBaseType.h"

typedef struct EFI_SMBIOS_PROTOCOL EFI_SMBIOS_PROTOCOL;

// *SmbiosHandle SMBIOS_HANDLE_PI_RESERVED: a new handle is assigned and
// returned; any other value is used when it is free (EFI_ALREADY_STARTED
// when it is not).
typedef EFI_STATUS(EFIAPI *EFI_SMBIOS_ADD)(const EFI_SMBIOS_PROTOCOL *This,
                                           EFI_HANDLE ProducerHandle,
                                           EFI_SMBIOS_HANDLE *SmbiosHandle,
                                           EFI_SMBIOS_TABLE_HEADER *Record);
// Replaces string StringNumber of a record.
typedef EFI_STATUS(EFIAPI *EFI_SMBIOS_UPDATE_STRING)(const EFI_SMBIOS_PROTOCOL *This,
                                                     EFI_SMBIOS_HANDLE *SmbiosHandle,
                                                     UINTN *StringNumber, CHAR8 *String);
typedef EFI_STATUS(EFIAPI *EFI_SMBIOS_REMOVE)(const EFI_SMBIOS_PROTOCOL *This,
                                              EFI_SMBIOS_HANDLE SmbiosHandle);
// The record after *SmbiosHandle (the first for SMBIOS_HANDLE_PI_RESERVED),
// of *Type when Type is given. EFI_NOT_FOUND past the last one.
typedef EFI_STATUS(EFIAPI *EFI_SMBIOS_GET_NEXT)(const EFI_SMBIOS_PROTOCOL *This,
                                                EFI_SMBIOS_HANDLE *SmbiosHandle,
                                                EFI_SMBIOS_TYPE *Type,
                                                EFI_SMBIOS_TABLE_HEADER **Record,
                                                EFI_HANDLE *ProducerHandle);

struct EFI_SMBIOS_PROTOCOL {
  EFI_SMBIOS_ADD Add;
  EFI_SMBIOS_UPDATE_STRING UpdateString;
  EFI_SMBIOS_REMOVE Remove;
  EFI_SMBIOS_GET_NEXT GetNext;
  // The version of the table the producer publishes.
  UINT8 MajorVersion;
  UINT8 MinorVersion;
};
static_assert(OFFSET_OF(EFI_SMBIOS_PROTOCOL, GetNext) == 24);
static_assert(OFFSET_OF(EFI_SMBIOS_PROTOCOL, MajorVersion) == 32);
static_assert(OFFSET_OF(EFI_SMBIOS_PROTOCOL, MinorVersion) == 33);
