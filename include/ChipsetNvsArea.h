// The chipset's ACPI NVS area: 0x28F bytes of ACPI NVS memory that the
// chipset driver fills and the chipset's ACPI code reads (its field
// offsets are compiled into that code, so the layout is fixed to the
// byte). Fields named by their offset or value (Byte0F0, Base0xFE600000,
// RecordBWord1A and the like) are opaque here: only that ACPI code gives
// them a meaning; the driver fills them as it is told. Packed, little-endian; n is a root-port
// index (0..23), i a Serial-IO index (0..11), k a record index (0..2). The platform's ACPI support
// finds the area through ChipsetNvsAreaProtocol.
//
//   CHIPSET_NVS_AREA_PROTOCOL *Nvs;
//   gBS->LocateProtocol(&gChipsetNvsAreaProtocolGuid, NULL, (VOID **)&Nvs);
//   UINT16 Series = Nvs->Area->PchSeries;
#pragma once
#include "uefi/UefiBaseType.h"

#define CHIPSET_NVS_AREA_PROTOCOL_GUID                                                             \
  {                                                                                                \
    0x2E058B2B, 0xEDC1, 0x4431, {                                                                  \
      0x87, 0xD9, 0xC6, 0xC4, 0xEA, 0x10, 0x2B, 0xE3                                               \
    }                                                                                              \
  }
inline constexpr EFI_GUID gChipsetNvsAreaProtocolGuid = CHIPSET_NVS_AREA_PROTOCOL_GUID;

#pragma pack(push, 1)
struct CHIPSET_NVS_AREA {
  UINT16 PchSeries;            // 1 H, 2 LP, 0xFF unknown
  UINT16 PchGeneration;        // 3
  UINT16 LpcRevision;          // revision id of the LPC bridge
  UINT32 RootPortAddress[24];  // device << 16 | function
  UINT64 NhltAddress;          // the installed NHLT table
  UINT32 NhltLength;           //
  UINT32 HdAudioFeatureMask;   // HdAudioConfigBlock +0x20
  UINT8 AudioLinkOptions[4];   // 2 when the audio option bit is clear
  UINT32 EarlySteppingBuffer;  // 4 MiB reserved on early LP steppings
  UINT32 SidebandBase;         // 0xFD000000
  UINT8 PmcNibbleValue[3];     // low bytes of the PmcNibbleMapTable rows
  UINT8 PmcNibbleExtra[3];     // their Extra bytes
  UINT16 RootPortWord2[24];    // root-port record n, +2
  UINT16 RootPortWord4[24];    // root-port record n, +4
  UINT8 Reserved0E8[4];        //
  UINT32 HpetBase;             // 0xFED00000
  UINT8 Byte0F0;               // 1
  UINT8 SerialIoMode[12];      // I2C4/I2C5 forced to 0 on an H PCH
  UINT8 SerialIoInterrupt[12]; //
  UINT64 SerialIoBar0[12];     // low 32 bits, zero-extended
  UINT64 SerialIoBar1[12];     // configuration address, or the fixed BAR1 when hidden
  UINT8 ConfigByte1D;          // ChipsetConfigHob 0x1D
  UINT8 AcpiConfigBit0;        // ChipsetAcpiConfigBlock +0x1C bit 0
  UINT8 RecordAByte1[3];       // NvsRecordsHob A[k] +1
  UINT8 RecordBByte0[3];
  UINT8 RecordBByte1[3];
  UINT16 RecordBWord2[3];
  UINT8 RecordBByte4[3];
  UINT32 RecordBDword8[3];
  UINT16 RecordBWordC[3];
  UINT32 RecordBDword10[3];
  UINT16 RecordBWord14[3];
  UINT16 RecordBWord16[3];
  UINT16 RecordBWord18[3];
  UINT16 RecordBWord1A[3];
  UINT32 RecordADword4[3];
  UINT32 RecordADword8[3];
  UINT32 RecordADwordC[3];
  UINT32 RecordADword10[3];
  UINT32 RecordAByte0[3];    // zero-extended
  UINT8 EmmcBit2;            // ChipsetConfigHob 0x55C bit 2
  UINT8 EmmcDriverStrength;  // 1, 4 or 0 from 0x55C bits 5-7
  UINT8 ProcessorClass;      // from the CPU signature and the host bridge
  UINT8 Reserved252[12];     //
  UINT16 AcpiIoBase;         // 0x1800
  UINT32 PwrmBase;           // 0xFE000000
  UINT8 ConfigByte560Bit0;   //
  UINT32 AuxPolicyDword;     // the dword AuxPolicyBlock points to, else 0
  UINT8 ConfigByte568Bit[3]; // bits 0, 1, 2
  UINT8 ConfigByte6F4;       // bits 0-1, or 2
  UINT8 ConfigByte568Bit3;   //
  UINT32 Base0xFE600000;     // 0xFE600000
  UINT8 RootPortByte0[24];   // root-port record n, +0
  UINT8 SpiFlag;             //
  UINT8 SataByte96;          // PCI 0:17.0 configuration byte 0x96
  UINT8 EmmcBit8;            // 0x55C bit 8
  UINT8 EmmcMode;            // 0x55C bits 0-1
  UINT8 EmmcBit9;            // 0x55C bit 9
};
#pragma pack(pop)

static_assert(sizeof(CHIPSET_NVS_AREA) == 0x28F);
static_assert(OFFSET_OF(CHIPSET_NVS_AREA, PchGeneration) == 0x002);
static_assert(OFFSET_OF(CHIPSET_NVS_AREA, LpcRevision) == 0x004);
static_assert(OFFSET_OF(CHIPSET_NVS_AREA, RootPortAddress) == 0x006);
static_assert(OFFSET_OF(CHIPSET_NVS_AREA, NhltAddress) == 0x066);
static_assert(OFFSET_OF(CHIPSET_NVS_AREA, NhltLength) == 0x06E);
static_assert(OFFSET_OF(CHIPSET_NVS_AREA, HdAudioFeatureMask) == 0x072);
static_assert(OFFSET_OF(CHIPSET_NVS_AREA, AudioLinkOptions) == 0x076);
static_assert(OFFSET_OF(CHIPSET_NVS_AREA, EarlySteppingBuffer) == 0x07A);
static_assert(OFFSET_OF(CHIPSET_NVS_AREA, SidebandBase) == 0x07E);
static_assert(OFFSET_OF(CHIPSET_NVS_AREA, PmcNibbleValue) == 0x082);
static_assert(OFFSET_OF(CHIPSET_NVS_AREA, PmcNibbleExtra) == 0x085);
static_assert(OFFSET_OF(CHIPSET_NVS_AREA, RootPortWord2) == 0x088);
static_assert(OFFSET_OF(CHIPSET_NVS_AREA, RootPortWord4) == 0x0B8);
static_assert(OFFSET_OF(CHIPSET_NVS_AREA, Reserved0E8) == 0x0E8);
static_assert(OFFSET_OF(CHIPSET_NVS_AREA, HpetBase) == 0x0EC);
static_assert(OFFSET_OF(CHIPSET_NVS_AREA, Byte0F0) == 0x0F0);
static_assert(OFFSET_OF(CHIPSET_NVS_AREA, SerialIoMode) == 0x0F1);
static_assert(OFFSET_OF(CHIPSET_NVS_AREA, SerialIoInterrupt) == 0x0FD);
static_assert(OFFSET_OF(CHIPSET_NVS_AREA, SerialIoBar0) == 0x109);
static_assert(OFFSET_OF(CHIPSET_NVS_AREA, SerialIoBar1) == 0x169);
static_assert(OFFSET_OF(CHIPSET_NVS_AREA, ConfigByte1D) == 0x1C9);
static_assert(OFFSET_OF(CHIPSET_NVS_AREA, AcpiConfigBit0) == 0x1CA);
static_assert(OFFSET_OF(CHIPSET_NVS_AREA, RecordAByte1) == 0x1CB);
static_assert(OFFSET_OF(CHIPSET_NVS_AREA, RecordBByte0) == 0x1CE);
static_assert(OFFSET_OF(CHIPSET_NVS_AREA, RecordBByte1) == 0x1D1);
static_assert(OFFSET_OF(CHIPSET_NVS_AREA, RecordBWord2) == 0x1D4);
static_assert(OFFSET_OF(CHIPSET_NVS_AREA, RecordBByte4) == 0x1DA);
static_assert(OFFSET_OF(CHIPSET_NVS_AREA, RecordBDword8) == 0x1DD);
static_assert(OFFSET_OF(CHIPSET_NVS_AREA, RecordBWordC) == 0x1E9);
static_assert(OFFSET_OF(CHIPSET_NVS_AREA, RecordBDword10) == 0x1EF);
static_assert(OFFSET_OF(CHIPSET_NVS_AREA, RecordBWord14) == 0x1FB);
static_assert(OFFSET_OF(CHIPSET_NVS_AREA, RecordBWord16) == 0x201);
static_assert(OFFSET_OF(CHIPSET_NVS_AREA, RecordBWord18) == 0x207);
static_assert(OFFSET_OF(CHIPSET_NVS_AREA, RecordBWord1A) == 0x20D);
static_assert(OFFSET_OF(CHIPSET_NVS_AREA, RecordADword4) == 0x213);
static_assert(OFFSET_OF(CHIPSET_NVS_AREA, RecordADword8) == 0x21F);
static_assert(OFFSET_OF(CHIPSET_NVS_AREA, RecordADwordC) == 0x22B);
static_assert(OFFSET_OF(CHIPSET_NVS_AREA, RecordADword10) == 0x237);
static_assert(OFFSET_OF(CHIPSET_NVS_AREA, RecordAByte0) == 0x243);
static_assert(OFFSET_OF(CHIPSET_NVS_AREA, EmmcBit2) == 0x24F);
static_assert(OFFSET_OF(CHIPSET_NVS_AREA, EmmcDriverStrength) == 0x250);
static_assert(OFFSET_OF(CHIPSET_NVS_AREA, ProcessorClass) == 0x251);
static_assert(OFFSET_OF(CHIPSET_NVS_AREA, Reserved252) == 0x252);
static_assert(OFFSET_OF(CHIPSET_NVS_AREA, AcpiIoBase) == 0x25E);
static_assert(OFFSET_OF(CHIPSET_NVS_AREA, PwrmBase) == 0x260);
static_assert(OFFSET_OF(CHIPSET_NVS_AREA, ConfigByte560Bit0) == 0x264);
static_assert(OFFSET_OF(CHIPSET_NVS_AREA, AuxPolicyDword) == 0x265);
static_assert(OFFSET_OF(CHIPSET_NVS_AREA, ConfigByte568Bit) == 0x269);
static_assert(OFFSET_OF(CHIPSET_NVS_AREA, ConfigByte6F4) == 0x26C);
static_assert(OFFSET_OF(CHIPSET_NVS_AREA, ConfigByte568Bit3) == 0x26D);
static_assert(OFFSET_OF(CHIPSET_NVS_AREA, Base0xFE600000) == 0x26E);
static_assert(OFFSET_OF(CHIPSET_NVS_AREA, RootPortByte0) == 0x272);
static_assert(OFFSET_OF(CHIPSET_NVS_AREA, SpiFlag) == 0x28A);
static_assert(OFFSET_OF(CHIPSET_NVS_AREA, SataByte96) == 0x28B);
static_assert(OFFSET_OF(CHIPSET_NVS_AREA, EmmcBit8) == 0x28C);
static_assert(OFFSET_OF(CHIPSET_NVS_AREA, EmmcMode) == 0x28D);
static_assert(OFFSET_OF(CHIPSET_NVS_AREA, EmmcBit9) == 0x28E);

struct CHIPSET_NVS_AREA_PROTOCOL {
  CHIPSET_NVS_AREA *Area;
};
