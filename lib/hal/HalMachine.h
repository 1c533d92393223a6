// The one table through which lib/hal reaches the machine. On real hardware
// each operation would be a few instructions; on the virtual board the
// simulated machine implements them. Natively the earlier-phase stand-in
// hands the table to the core; a PE image finds its address in a GUID HOB
// (HAL_MACHINE_TABLE_HOB_GUID) of the HOB list, once, in ImageEntryStub
// (lib/entry), which refuses a table whose signature, revision or size is
// not this header's. Native code and PE images share the table, so its
// layout is fixed below: a changed field changes HAL_MACHINE_TABLE_REVISION.
#pragma once
#include "uefi/UefiBaseType.h"

#define HAL_MACHINE_TABLE_SIGNATURE SIGNATURE_64('H', 'A', 'L', 'M', 'A', 'C', 'H', '1')
#define HAL_MACHINE_TABLE_REVISION 4

// {5D6E1C3A-8F2B-4B7E-9C41-2A7D0E93B615}: GUID HOB whose data is one UINT64,
// the address of the HAL_MACHINE_TABLE.
#define HAL_MACHINE_TABLE_HOB_GUID                                                                 \
  {                                                                                                \
    0x5d6e1c3a, 0x8f2b, 0x4b7e, {                                                                  \
      0x9c, 0x41, 0x2a, 0x7d, 0x0e, 0x93, 0xb6, 0x15                                               \
    }                                                                                              \
  }

// Registers reached through ReadRegister / WriteRegister.
typedef enum {
  HalRegCr0 = 0,
  HalRegCr2,
  HalRegCr3,
  HalRegCr4,
  HalRegCr8,
  HalRegDr0,
  HalRegDr1,
  HalRegDr2,
  HalRegDr3,
  HalRegDr6,
  HalRegDr7,
  HalRegXcr0,
  HalRegLdtr, // selectors, read only
  HalRegTr,
  HalRegDr4, // the processor's aliases of DR6 and DR7 while CR4.DE is clear
  HalRegDr5,
  HalRegCount
} HAL_REGISTER;

typedef enum { HalTableGdtr = 0, HalTableIdtr = 1 } HAL_DESCRIPTOR_TABLE;

#pragma pack(push, 1)
// The processor's descriptor-table register image: 16-bit limit, 64-bit base.
typedef struct {
  UINT16 Limit;
  UINT64 Base;
} IA32_DESCRIPTOR;
#pragma pack(pop)
static_assert(sizeof(IA32_DESCRIPTOR) == 10);

typedef struct {
  UINT64 Signature;
  UINT32 Revision;
  UINT32 Size;
  // Port I/O of Width 1, 2 or 4 bytes.
  UINT32(EFIAPI *IoRead)(UINT16 Port, UINT8 Width);
  void(EFIAPI *IoWrite)(UINT16 Port, UINT8 Width, UINT32 Value);
  // TRUE when CR4.DE is set and an enabled I/O breakpoint covers the access:
  // then lib/hal executes the real port instruction, which traps, so that the
  // debug exception follows the access exactly as on the processor.
  BOOLEAN(EFIAPI *IoWatched)(UINT16 Port, UINT8 Width);
  // MMIO of Width 1, 2, 4 or 8 bytes.
  UINT64(EFIAPI *MmioRead)(UINT64 Address, UINT8 Width);
  void(EFIAPI *MmioWrite)(UINT64 Address, UINT8 Width, UINT64 Value);
  // FALSE: no such MSR (or a write it refuses). lib/hal then executes the
  // real instruction, which raises #GP as the processor would.
  BOOLEAN(EFIAPI *ReadMsr)(UINT32 Index, UINT64 *Value);
  BOOLEAN(EFIAPI *WriteMsr)(UINT32 Index, UINT64 Value);
  void(EFIAPI *Cpuid)(UINT32 Leaf, UINT32 SubLeaf, UINT32 *Eax, UINT32 *Ebx, UINT32 *Ecx,
                      UINT32 *Edx);
  // FALSE: the processor does not have the register in its current state
  // (DR4 or DR5 with CR4.DE set) and the access is an invalid opcode;
  // lib/hal then raises #UD at the access.
  BOOLEAN(EFIAPI *ReadRegister)(UINT32 Register, UINT64 *Value);
  BOOLEAN(EFIAPI *WriteRegister)(UINT32 Register, UINT64 Value);
  void(EFIAPI *ReadDescriptorTable)(UINT32 Which, IA32_DESCRIPTOR *Descriptor);
  void(EFIAPI *WriteDescriptorTable)(UINT32 Which, const IA32_DESCRIPTOR *Descriptor);
  BOOLEAN(EFIAPI *RdRand)(UINT64 *Value);
  UINT64(EFIAPI *ReadTsc)(void);
  void(EFIAPI *Pause)(void);
  void(EFIAPI *Halt)(void);
  void(EFIAPI *Wbinvd)(void);
  void(EFIAPI *SetInterruptFlag)(BOOLEAN Enabled);
  BOOLEAN(EFIAPI *GetInterruptFlag)(void);
  // The board's status-code sink (a POST-code display and log on a real
  // board): every status code the firmware reports, from the first one on.
  void(EFIAPI *ReportStatusCode)(UINT32 Type, UINT32 Value, UINT32 Instance,
                                 const EFI_GUID *CallerId, const void *Data, UINTN DataSize);
  // A load of one byte at an address the firmware does not know to be RAM
  // or a device's (a debugger names it): TRUE with the byte when a device
  // of the board answers there, as MmioRead would; FALSE when none does,
  // and lib/hal then executes the real load, which reads RAM or faults
  // where nothing is mapped, as on the processor.
  BOOLEAN(EFIAPI *LoadDeviceByte)(UINT64 Address, UINT8 *Value);
  // A store of one byte at such an address: TRUE when a device of the
  // board takes it there, as MmioWrite would; FALSE when none does, and
  // lib/hal then executes the real store, which writes RAM or faults where
  // nothing is mapped.
  BOOLEAN(EFIAPI *StoreDeviceByte)(UINT64 Address, UINT8 Value);
} HAL_MACHINE_TABLE;

// Both builds read the same table: every member's place is part of the
// interface between the machine and the images.
static_assert(sizeof(HAL_MACHINE_TABLE) == 0xC0);
static_assert(OFFSET_OF(HAL_MACHINE_TABLE, Signature) == 0x00);
static_assert(OFFSET_OF(HAL_MACHINE_TABLE, Revision) == 0x08);
static_assert(OFFSET_OF(HAL_MACHINE_TABLE, Size) == 0x0C);
static_assert(OFFSET_OF(HAL_MACHINE_TABLE, IoRead) == 0x10);
static_assert(OFFSET_OF(HAL_MACHINE_TABLE, IoWrite) == 0x18);
static_assert(OFFSET_OF(HAL_MACHINE_TABLE, IoWatched) == 0x20);
static_assert(OFFSET_OF(HAL_MACHINE_TABLE, MmioRead) == 0x28);
static_assert(OFFSET_OF(HAL_MACHINE_TABLE, MmioWrite) == 0x30);
static_assert(OFFSET_OF(HAL_MACHINE_TABLE, ReadMsr) == 0x38);
static_assert(OFFSET_OF(HAL_MACHINE_TABLE, WriteMsr) == 0x40);
static_assert(OFFSET_OF(HAL_MACHINE_TABLE, Cpuid) == 0x48);
static_assert(OFFSET_OF(HAL_MACHINE_TABLE, ReadRegister) == 0x50);
static_assert(OFFSET_OF(HAL_MACHINE_TABLE, WriteRegister) == 0x58);
static_assert(OFFSET_OF(HAL_MACHINE_TABLE, ReadDescriptorTable) == 0x60);
static_assert(OFFSET_OF(HAL_MACHINE_TABLE, WriteDescriptorTable) == 0x68);
static_assert(OFFSET_OF(HAL_MACHINE_TABLE, RdRand) == 0x70);
static_assert(OFFSET_OF(HAL_MACHINE_TABLE, ReadTsc) == 0x78);
static_assert(OFFSET_OF(HAL_MACHINE_TABLE, Pause) == 0x80);
static_assert(OFFSET_OF(HAL_MACHINE_TABLE, Halt) == 0x88);
static_assert(OFFSET_OF(HAL_MACHINE_TABLE, Wbinvd) == 0x90);
static_assert(OFFSET_OF(HAL_MACHINE_TABLE, SetInterruptFlag) == 0x98);
static_assert(OFFSET_OF(HAL_MACHINE_TABLE, GetInterruptFlag) == 0xA0);
static_assert(OFFSET_OF(HAL_MACHINE_TABLE, ReportStatusCode) == 0xA8);
static_assert(OFFSET_OF(HAL_MACHINE_TABLE, LoadDeviceByte) == 0xB0);
static_assert(OFFSET_OF(HAL_MACHINE_TABLE, StoreDeviceByte) == 0xB8);
