// The network driver's hardware layer: register access through PCI I/O,
// the small field operations of the UNDI handlers, firmware-RAM reads, the
// MAC address, mailbox and link state (NicHwAccess.cpp), and bringing the
// controller's firmware up, uploading it when the controller has none
// (NicFirmwareStart.cpp).
//
//   Hw->Adapter->PciIo = PciIo;          // opened BY_DRIVER, attributes enabled
//   TscTicksPerSecond = Measured;        // the time base of every 10-second wait
//   Status = HwResetAndStartFirmware(Hw->Adapter);
//   if (!EFI_ERROR(Status) && HwIsLinkUp(Hw)) ...
//
// Every wait on the controller is bounded: counted polls, or 10-second
// limits on the TSC.
#pragma once
#include "drivers/net/NicRecords.h"
#include "hw/NicRegisters.h"

// TSC ticks per second, measured by Start (or set by a test): the time base
// of the 10-second waits. 0 makes every such wait time out after one look.
extern UINT64 TscTicksPerSecond;

// ---- Register access -------------------------------------------------------------
// One 32-bit Mem.Read or Mem.Write of BAR 0; the status of the call is not
// used (a failed read gives 0). Field changes are read, modify, write.

UINT32 NicRead32(NicHwContext *Hw, UINT32 Offset);
void NicWrite32(NicHwContext *Hw, UINT32 Offset, UINT32 Value);
// Register := (Register & ~Mask) | (Bits & Mask).
void NicUpdate32(NicHwContext *Hw, UINT32 Offset, UINT32 Mask, UINT32 Bits);
inline void NicSetBits32(NicHwContext *Hw, UINT32 Offset, UINT32 Bits) {
  NicUpdate32(Hw, Offset, Bits, Bits);
}
inline void NicClearBits32(NicHwContext *Hw, UINT32 Offset, UINT32 Bits) {
  NicUpdate32(Hw, Offset, Bits, 0);
}

inline UINT32 NicFirmwareMajor(const NicHwContext *Hw) {
  return (UINT32)(Hw->FirmwareVersion >> NIC_FIRMWARE_MAJOR_SHIFT) & 0xFF;
}

// A delay of the UNDI layer: the client's Delay callback from START when it
// gave one (in the form of the block it came with: the 3.0 one takes the
// microseconds alone, the 3.1 one its Unique_ID first), else the
// boot-services Stall.
void NicDelay(NicAdapter *Adapter, UINTN Microseconds);

// ---- Field operations ---------------------------------------------------------------

// Register 0x2060 |= InterruptMask & 7: interrupts are only ever added.
void HwSetInterruptEnables(NicAdapter *Adapter);
// Programs unicast filter 0 with Address (NULL: nothing), disabled while
// it changes.
void HwSetStationAddress(NicAdapter *Adapter, const UINT8 *Address);
void HwSetRxRingTail(NicHwContext *Hw, UINT32 Index);
void HwSetL2Promiscuous(NicHwContext *Hw);
void HwSetTxRingEnable(NicHwContext *Hw, BOOLEAN On);
void HwSetUnicastFilterEnable(NicHwContext *Hw, BOOLEAN On);
// Clears the reset-disable bit of one block control (NIC_REG_*_BLOCK_CONTROL).
void HwClearResetDisable(NicHwContext *Hw, UINT32 BlockControl);

// ---- Firmware RAM, MAC address, mailbox, link ---------------------------------------

// Reads Count dwords of firmware RAM at Address into Buffer, under the
// firmware-RAM semaphore. Without firmware, or when the semaphore cannot be
// taken, nothing is read and Buffer keeps what it held.
void FwRamReadDwords(NicHwContext *Hw, UINT32 Address, UINT32 *Buffer, UINT32 Count);
// Learns the firmware version and, from major version 2 on, the permanent
// MAC address, the mailbox address and the link capabilities; sets
// HardwareReady. EFI_DEVICE_ERROR without firmware (or, for version 1, when
// the firmware shows no life); EFI_TIMEOUT when the mailbox address stays
// 0 (the adapter is marked ready all the same).
EFI_STATUS HwReadMacAndMailbox(NicAdapter *Adapter);
BOOLEAN HwIsLinkUp(NicHwContext *Hw);

// ---- Reset and firmware start ---------------------------------------------------------

// Boot modes reported by HwSoftReset.
#define NIC_BOOT_MODE_FLASH 1 // no boot loader: the firmware comes from flash
#define NIC_BOOT_MODE_BOOT_LOADER 2
#define NIC_BOOT_MODE_FLASHLESS 3 // the controller waits for the driver's firmware

// Detects a boot loader, soft-resets the controller, uploads the carried
// firmware where the controller asks for it, runs the start handshakes and
// reads the MAC address and mailbox. EFI_DEVICE_ERROR on any failure but
// those of HwReadMacAndMailbox, which are passed on.
EFI_STATUS HwResetAndStartFirmware(NicAdapter *Adapter);
// FALSE when the controller did not come back; *BootMode (optional) gets
// one of NIC_BOOT_MODE_*.
BOOLEAN HwSoftReset(NicHwContext *Hw, UINT32 *BootMode);
// Uploads controller sections B then A; FALSE unless the controller waits
// for firmware.
BOOLEAN FwLoadFlashless(NicHwContext *Hw);
// Uploads the part of Source (ByteCount bytes, for DeviceAddress on) that
// lies in the first upload window it overlaps, in chunks of 32 dwords.
void FwUploadSection(NicHwContext *Hw, UINT32 DeviceAddress, const UINT8 *Source, UINT32 ByteCount);
// Tells the boot loader that the upload is complete.
void FwMailboxGo(NicHwContext *Hw);
BOOLEAN FwWaitBootLoader(NicHwContext *Hw);
BOOLEAN FwWaitStarted(NicHwContext *Hw);
// Uploads DwordCount dwords of PHY firmware to DeviceAddress in chunks of 16.
void PhyUploadSection(NicHwContext *Hw, UINT32 DeviceAddress, const UINT32 *Source,
                      UINT32 DwordCount);
BOOLEAN FwWaitPhyReady(NicHwContext *Hw);
