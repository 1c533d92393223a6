// Register access, field operations, firmware-RAM reads, the MAC address,
// the mailbox and the link state of the controller.
#include "NicHw.h"

#include "SmcIo.h"
#include "lib/support/Memory.h"
#include "lib/support/SystemTable.h"

namespace {

// The firmware-RAM semaphore is tried once, then again after each of up to
// 99 delays of 1 ms; when the last try fails one more delay passes before
// the read is given up (100 delays in all).
constexpr UINT32 kSemaphoreRetries = 99;
constexpr UINTN kSemaphoreDelayUs = 1'000;
// Reads of the command register while a firmware-RAM read is busy.
constexpr UINT32 kFwRamBusyPolls = 1'024;

// Version 1 firmware shows life by changing dword 1 of its mailbox.
constexpr UINT32 kLifeAttempts = 1'000;
constexpr UINTN kLifeDelayUs = 10'000;
constexpr UINT32 kLifeDwords = 3;
constexpr UINT32 kHeartbeatDword = 1;

// The mailbox address may appear a little after the firmware starts.
constexpr UINT32 kMailboxDelays = 10;
constexpr UINTN kMailboxDelayUs = 1'000;
constexpr UINT32 kMailboxDwords = 53;
constexpr UINT32 kLinkCapabilitiesDword = 33;

// The fallback MAC address: a locally built address from two registers.
constexpr UINT8 kFallbackMac0 = 0x30;
constexpr UINT8 kFallbackMac1 = 0x0E;
constexpr UINT8 kFallbackMac2Bits = 0xE3;

BOOLEAN IsAllZero(const UINT8 *Bytes, UINTN Length) {
  for (UINTN I = 0; I < Length; ++I) {
    if (Bytes[I] != 0)
      return FALSE;
  }
  return TRUE;
}

// The address in the SMC key RMAC, when the key holds at most six bytes
// and the address is not all zero. A shorter value fills the front of the
// address and the rest is 0 (the buffer is cleared before the read, so
// nothing of an earlier address is left); a longer one would not fit.
BOOLEAN ReadSmcMac(UINT8 *Mac) {
  SMC_IO_PROTOCOL *Smc = nullptr;
  if (EFI_ERROR(gBS->LocateProtocol(&gSmcIoProtocolGuid, nullptr, (VOID **)&Smc)) || Smc == nullptr)
    return FALSE;
  UINT8 Size = 0;
  UINT32 Type = 0;
  UINT8 Attributes = 0;
  if (EFI_ERROR(Smc->GetKeyInfo(Smc, SMC_KEY_RMAC, &Size, &Type, &Attributes)) ||
      Size > NIC_MAC_LENGTH)
    return FALSE;
  UINT8 Value[NIC_MAC_LENGTH] = {};
  if (EFI_ERROR(Smc->ReadValue(Smc, SMC_KEY_RMAC, Size, Value)) || IsAllZero(Value, NIC_MAC_LENGTH))
    return FALSE;
  CopyMem(Mac, Value, NIC_MAC_LENGTH);
  return TRUE;
}

// The address in the identity data of firmware RAM: the first dword from
// its most significant byte down, then the top two bytes of the second.
void ReadFirmwareMac(NicHwContext *Hw, UINT8 *Mac) {
  UINT32 Identity = NicRead32(Hw, NIC_REG_IDENTITY_BASE);
  UINT32 Words[2] = {0, 0};
  FwRamReadDwords(Hw, Identity + NIC_IDENTITY_MAC_OFFSET, Words, 2);
  Mac[0] = (UINT8)(Words[0] >> 24);
  Mac[1] = (UINT8)(Words[0] >> 16);
  Mac[2] = (UINT8)(Words[0] >> 8);
  Mac[3] = (UINT8)Words[0];
  Mac[4] = (UINT8)(Words[1] >> 24);
  Mac[5] = (UINT8)(Words[1] >> 16);
}

// A multicast address, or one without a maker's prefix, is no station address.
BOOLEAN IsUsableMac(const UINT8 *Mac) {
  return (Mac[0] & 1) == 0 && !IsAllZero(Mac, 3);
}

void BuildFallbackMac(NicHwContext *Hw, UINT8 *Mac) {
  UINT32 Feed = NicRead32(Hw, NIC_REG_MAC_FEED);
  UINT32 Link = NicRead32(Hw, NIC_REG_LINK_STATE_V2);
  Mac[0] = kFallbackMac0;
  Mac[1] = kFallbackMac1;
  Mac[2] = (UINT8)(kFallbackMac2Bits | (Feed >> 8));
  Mac[3] = (UINT8)Feed;
  Mac[4] = (UINT8)(Link >> 8);
  Mac[5] = (UINT8)Link;
}

// Version 1 firmware: waits until dword 1 of the mailbox changes.
EFI_STATUS WaitForFirmwareLife(NicAdapter *Adapter) {
  NicHwContext *Hw = Adapter->HwContext;
  UINT32 Words[kLifeDwords] = {};
  UINT32 First = 0;
  for (UINT32 Attempt = 0; Attempt < kLifeAttempts; ++Attempt) {
    FwRamReadDwords(Hw, Hw->MailboxAddress, Words, kLifeDwords);
    if (Attempt == 0)
      First = Words[kHeartbeatDword];
    else if (Words[kHeartbeatDword] != First)
      return EFI_SUCCESS;
    NicDelay(Adapter, kLifeDelayUs);
  }
  return EFI_DEVICE_ERROR;
}

} // namespace

UINT32 NicRead32(NicHwContext *Hw, UINT32 Offset) {
  EFI_PCI_IO_PROTOCOL *PciIo = Hw->Adapter->PciIo;
  UINT32 Value = 0;
  PciIo->Mem.Read(PciIo, EfiPciIoWidthUint32, NIC_BAR_INDEX, Offset, 1, &Value);
  return Value;
}

void NicWrite32(NicHwContext *Hw, UINT32 Offset, UINT32 Value) {
  EFI_PCI_IO_PROTOCOL *PciIo = Hw->Adapter->PciIo;
  PciIo->Mem.Write(PciIo, EfiPciIoWidthUint32, NIC_BAR_INDEX, Offset, 1, &Value);
}

void NicUpdate32(NicHwContext *Hw, UINT32 Offset, UINT32 Mask, UINT32 Bits) {
  NicWrite32(Hw, Offset, (NicRead32(Hw, Offset) & ~Mask) | (Bits & Mask));
}

void NicDelay(NicAdapter *Adapter, UINTN Microseconds) {
  if (Adapter->Delay == 0)
    gBS->Stall(Microseconds);
  else if (Adapter->Callbacks30)
    ((NIC_DELAY_CALLBACK_30)Adapter->Delay)(Microseconds);
  else
    ((NIC_DELAY_CALLBACK)Adapter->Delay)(Adapter->UniqueId, Microseconds);
}

void HwSetInterruptEnables(NicAdapter *Adapter) {
  NicSetBits32(Adapter->HwContext, NIC_REG_INTERRUPT_ENABLE,
               Adapter->InterruptMask & NIC_INTERRUPT_MASK);
}

void HwSetStationAddress(NicAdapter *Adapter, const UINT8 *Address) {
  if (Address == nullptr)
    return;
  NicHwContext *Hw = Adapter->HwContext;
  HwSetUnicastFilterEnable(Hw, FALSE);
  NicWrite32(Hw, NIC_REG_UNICAST_FILTER0_LOW,
             (UINT32)Address[2] << 24 | (UINT32)Address[3] << 16 | (UINT32)Address[4] << 8 |
                 Address[5]);
  NicUpdate32(Hw, NIC_REG_UNICAST_FILTER0_HIGH, NIC_UNICAST_FILTER_MAC_MASK,
              (UINT32)Address[0] << 8 | Address[1]);
  HwSetUnicastFilterEnable(Hw, TRUE);
}

void HwSetRxRingTail(NicHwContext *Hw, UINT32 Index) {
  NicUpdate32(Hw, NIC_REG_RX_TAIL, NIC_RX_TAIL_MASK, Index);
}

void HwSetL2Promiscuous(NicHwContext *Hw) {
  NicSetBits32(Hw, NIC_REG_RX_FILTER_CONTROL, NIC_RX_FILTER_L2_PROMISCUOUS);
}

void HwSetTxRingEnable(NicHwContext *Hw, BOOLEAN On) {
  NicUpdate32(Hw, NIC_REG_TX_RING_CONTROL, NIC_TX_RING_ENABLE, On ? NIC_TX_RING_ENABLE : 0);
}

void HwSetUnicastFilterEnable(NicHwContext *Hw, BOOLEAN On) {
  NicUpdate32(Hw, NIC_REG_UNICAST_FILTER0_HIGH, NIC_UNICAST_FILTER_ENABLE,
              On ? NIC_UNICAST_FILTER_ENABLE : 0);
}

void HwClearResetDisable(NicHwContext *Hw, UINT32 BlockControl) {
  NicClearBits32(Hw, BlockControl, NIC_BLOCK_RESET_DISABLE);
}

void FwRamReadDwords(NicHwContext *Hw, UINT32 Address, UINT32 *Buffer, UINT32 Count) {
  UINT32 Major = NicFirmwareMajor(Hw);
  if (Major == 0)
    return;
  // The firmware uses the same window: it is ours only while we hold the
  // semaphore. Version 1 firmware gives it at once or not at all.
  BOOLEAN Taken = NicRead32(Hw, NIC_REG_FW_RAM_SEMAPHORE) != 0;
  for (UINT32 Retry = 0; !Taken && Major >= 2 && Retry < kSemaphoreRetries; ++Retry) {
    NicDelay(Hw->Adapter, kSemaphoreDelayUs);
    Taken = NicRead32(Hw, NIC_REG_FW_RAM_SEMAPHORE) != 0;
  }
  if (!Taken) {
    if (Major >= 2)
      NicDelay(Hw->Adapter, kSemaphoreDelayUs);
    return;
  }
  NicWrite32(Hw, NIC_REG_FW_RAM_ADDRESS, Address);
  for (UINT32 I = 0; I < Count; ++I) {
    NicWrite32(Hw, NIC_REG_FW_RAM_COMMAND, NIC_FW_RAM_READ);
    for (UINT32 Poll = 0; Poll < kFwRamBusyPolls; ++Poll) {
      if ((NicRead32(Hw, NIC_REG_FW_RAM_COMMAND) & NIC_FW_RAM_BUSY) == 0)
        break;
    }
    Buffer[I] = NicRead32(Hw, NIC_REG_FW_RAM_DATA);
  }
  NicWrite32(Hw, NIC_REG_FW_RAM_SEMAPHORE, NIC_FW_RAM_RELEASE);
}

EFI_STATUS HwReadMacAndMailbox(NicAdapter *Adapter) {
  NicHwContext *Hw = Adapter->HwContext;
  Hw->FirmwareVersion = NicRead32(Hw, NIC_REG_FIRMWARE_VERSION);
  UINT32 Major = NicFirmwareMajor(Hw);
  if (Major == 0)
    return EFI_DEVICE_ERROR;
  // Version 1 keeps its mailbox where a new context looks (address 0) and
  // reports no MAC address.
  if (Major == 1)
    return WaitForFirmwareLife(Adapter);

  UINT8 Mac[NIC_MAC_LENGTH];
  if (!ReadSmcMac(Mac)) {
    ReadFirmwareMac(Hw, Mac);
    if (!IsUsableMac(Mac))
      BuildFallbackMac(Hw, Mac);
  }
  CopyMem(Adapter->StationAddress, Mac, NIC_MAC_LENGTH);
  CopyMem(Adapter->PermanentAddress, Mac, NIC_MAC_LENGTH);

  EFI_STATUS Status = EFI_SUCCESS;
  Hw->MailboxAddress = NicRead32(Hw, NIC_REG_MAILBOX_ADDRESS);
  for (UINT32 Delay = 0; Hw->MailboxAddress == 0 && Delay < kMailboxDelays; ++Delay) {
    NicDelay(Adapter, kMailboxDelayUs);
    Hw->MailboxAddress = NicRead32(Hw, NIC_REG_MAILBOX_ADDRESS);
  }
  // Still 0 after the last look: the mailbox is unknown, but the firmware
  // runs, so the adapter is marked ready all the same.
  if (Hw->MailboxAddress == 0)
    Status = EFI_TIMEOUT;

  UINT32 Mailbox[kMailboxDwords] = {};
  FwRamReadDwords(Hw, Hw->MailboxAddress, Mailbox, kMailboxDwords);
  Hw->LinkCapabilities = Mailbox[kLinkCapabilitiesDword] & NIC_LINK_V2_MASK;
  Adapter->HardwareReady = 1;
  return Status;
}

BOOLEAN HwIsLinkUp(NicHwContext *Hw) {
  switch (NicFirmwareMajor(Hw)) {
  case 0:
    return FALSE;
  case 1:
    return NicRead32(Hw, NIC_REG_LINK_STATE_V1) > NIC_LINK_V1_UP_ABOVE ? TRUE : FALSE;
  default:
    return (NicRead32(Hw, NIC_REG_LINK_STATE_V2) & NIC_LINK_V2_MASK) != 0 ? TRUE : FALSE;
  }
}
