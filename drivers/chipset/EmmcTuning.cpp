// eMMC HS400 tuning, offered to the platform's eMMC block driver through
// EmmcTuningProtocol: the card and the host are switched to HS400, then
// the receive-strobe and transmit delay lines are swept while the caller's
// test block is read and written, and each is set to the middle of its
// passing window. A failure after the switch puts card and host back to
// HS200.
#include "drivers/chipset/ChipsetDxe.h"
#include "hw/PchRegisters.h"
#include "hw/SdHostRegisters.h"
#include "lib/hal/Hal.h"
#include "lib/pch/PchInfo.h"
#include "lib/support/Memory.h"
#include "lib/support/SystemTable.h"
#include "uefi/Guids.h"
#include "uefi/Protocol/BlockIo.h"

namespace {

constexpr UINT8 kProtocolRevision = 1;
constexpr UINT8 kLastEarlyStepping = 0x0F; // switched without tuning
constexpr UINT32 kSwitchClockHz = 50000000;
constexpr UINT32 kHs400ClockHz = 200000000;
constexpr UINT32 kBlockSizeShift = 9; // CMD31 addresses 512-byte units

// The HS_TIMING values of HS400 by the configuration's driver-strength
// selection: 1 and 2 ask for strengths 4 and 0, every other the card's 1.
constexpr UINT8 kHs400Strength0 = 0x03;
constexpr UINT8 kHs400Strength1 = 0x13;
constexpr UINT8 kHs400Strength4 = 0x43;
constexpr UINT8 kHs200 = EXT_CSD_TIMING_HS200;

// The delay lines' ranges and where each edge search starts.
struct SWEEP_RANGE {
  UINT8 LowStart;
  UINT8 HighStart;
  UINT8 Last;
};
constexpr SWEEP_RANGE kReceiveSweep = {0x05, 0x10, 0x27};
constexpr SWEEP_RANGE kTransmitSweep = {0x04, 0x16, 0x4F};

// One sweep: the delay line it sets and the transfer each probe makes.
struct SWEEP {
  UINT32 HostBase;
  EFI_BLOCK_IO_PROTOCOL *BlockIo;
  EFI_LBA Block;
  VOID *Buffer;
  BOOLEAN Transmit;
};

void SetReceiveDelay(UINT32 HostBase, UINT8 Value) {
  MmioWrite8(HostBase + SD_HOST_RX_STROBE_DLL_1, Value);
  MmioWrite8(HostBase + SD_HOST_RX_STROBE_DLL_2, Value);
}

void SetTransmitDelay(UINT32 HostBase, UINT8 Value) {
  MmioWrite8(HostBase + SD_HOST_TX_DATA_DLL, Value);
}

// Sets the delay and moves the test block once: a pass, a fail (the data
// arrived with a bad CRC), or an error that ends the tuning.
EFI_STATUS Probe(const SWEEP &S, UINT8 Value, BOOLEAN *Pass) {
  EFI_STATUS Status;
  UINT32 MediaId = S.BlockIo->Media->MediaId;
  UINT32 BlockSize = S.BlockIo->Media->BlockSize;
  if (S.Transmit) {
    SetTransmitDelay(S.HostBase, Value);
    Status = S.BlockIo->WriteBlocks(S.BlockIo, MediaId, S.Block, BlockSize, S.Buffer);
  } else {
    SetReceiveDelay(S.HostBase, Value);
    Status = S.BlockIo->ReadBlocks(S.BlockIo, MediaId, S.Block, BlockSize, S.Buffer);
  }
  if (Status == EFI_CRC_ERROR) {
    *Pass = FALSE;
    return EFI_SUCCESS;
  }
  *Pass = !EFI_ERROR(Status);
  return Status;
}

// The window's low edge: from Start down while values pass, or up to the
// first that passes.
EFI_STATUS FindLowEdge(const SWEEP &S, const SWEEP_RANGE &R, UINT8 *Low) {
  BOOLEAN Pass;
  EFI_STATUS Status = Probe(S, R.LowStart, &Pass);
  if (EFI_ERROR(Status))
    return Status;
  UINT8 Value = R.LowStart;
  if (Pass) {
    while (Value > 0) {
      if (EFI_ERROR(Status = Probe(S, (UINT8)(Value - 1), &Pass)))
        return Status;
      if (!Pass)
        break;
      --Value;
    }
    *Low = Value;
    return EFI_SUCCESS;
  }
  while (Value < R.Last) {
    ++Value;
    if (EFI_ERROR(Status = Probe(S, Value, &Pass)))
      return Status;
    if (Pass) {
      *Low = Value;
      return EFI_SUCCESS;
    }
  }
  return EFI_CRC_ERROR; // nothing passes from Start up
}

// The window's high edge: from Start up while values pass, or down to the
// first that passes.
EFI_STATUS FindHighEdge(const SWEEP &S, const SWEEP_RANGE &R, UINT8 *High) {
  BOOLEAN Pass;
  EFI_STATUS Status = Probe(S, R.HighStart, &Pass);
  if (EFI_ERROR(Status))
    return Status;
  UINT8 Value = R.HighStart;
  if (Pass) {
    while (Value < R.Last) {
      if (EFI_ERROR(Status = Probe(S, (UINT8)(Value + 1), &Pass)))
        return Status;
      if (!Pass)
        break;
      ++Value;
    }
    *High = Value;
    return EFI_SUCCESS;
  }
  while (Value > 0) {
    --Value;
    if (EFI_ERROR(Status = Probe(S, Value, &Pass)))
      return Status;
    if (Pass) {
      *High = Value;
      return EFI_SUCCESS;
    }
  }
  return EFI_CRC_ERROR; // nothing passes from Start down
}

// Both edges, then the middle of the window, set and checked once more.
// Windows that pass only on either side of the starts give a low edge
// above the high one, whose "middle" lies in neither window: NoWindow then.
// A middle that does not pass (a gap inside the edges) is a CRC failure.
EFI_STATUS SweepDelayLine(const SWEEP &S, const SWEEP_RANGE &R, BOOLEAN SingleValueFails,
                          EFI_STATUS NoWindow, UINT8 *Centre) {
  UINT8 Low = 0, High = 0;
  EFI_STATUS Status = FindLowEdge(S, R, &Low);
  if (EFI_ERROR(Status))
    return Status;
  if (EFI_ERROR(Status = FindHighEdge(S, R, &High)))
    return Status;
  if (Low > High || (SingleValueFails && Low == High))
    return NoWindow;
  *Centre = (UINT8)(Low + (High - Low) / 2);
  BOOLEAN Pass;
  if (EFI_ERROR(Status = Probe(S, *Centre, &Pass)))
    return Status;
  return Pass ? EFI_SUCCESS : EFI_CRC_ERROR;
}

UINT8 Hs400Timing(void) {
  UINT32 Strength = (ConfigRead32(CHIPSET_CONFIG_EMMC) >> CHIPSET_EMMC_DRIVER_STRENGTH_SHIFT) &
                    CHIPSET_EMMC_DRIVER_STRENGTH_MASK;
  return Strength == 2 ? kHs400Strength0 : Strength == 1 ? kHs400Strength4 : kHs400Strength1;
}

EFI_STATUS Switch(UINT32 HostBase, UINT8 Index, UINT8 Value) {
  UINT32 Response = 0;
  return SdHostSendCommand(HostBase, EMMC_CMD_SWITCH, EMMC_SWITCH_ARGUMENT(Index, Value),
                           SD_DATA_NONE, nullptr, 0, SD_RESPONSE_R1B, &Response);
}

void SetUhsMode(UINT32 HostBase, UINT16 Mode) {
  UINT16 Control = MmioRead16(HostBase + SD_HOST_HOST_CONTROL_2);
  MmioWrite16(HostBase + SD_HOST_HOST_CONTROL_2,
              (UINT16)((Control & ~SD_HOST_UHS_MODE_MASK) | (Mode & SD_HOST_UHS_MODE_MASK)));
}

// The card's write protection of the test block's group: CMD31 reads the
// types of the group and the ones after it, the group's in the last byte.
EFI_STATUS CheckWriteProtection(UINT32 HostBase, EFI_BLOCK_IO_PROTOCOL *BlockIo, EFI_LBA Block) {
  if (BlockIo->Media->ReadOnly)
    return EFI_WRITE_PROTECTED;
  UINT8 Types[EMMC_WRITE_PROT_TYPE_SIZE] = {};
  UINT32 Response = 0;
  UINT32 Address = (UINT32)(((UINT64)BlockIo->Media->BlockSize * Block) >> kBlockSizeShift);
  EFI_STATUS Status =
      SdHostSendCommand(HostBase, EMMC_CMD_SEND_WRITE_PROT_TYPE, Address, SD_DATA_READ, Types,
                        sizeof Types, SD_RESPONSE_R1, &Response);
  if (EFI_ERROR(Status))
    return Status;
  if ((Types[EMMC_WRITE_PROT_TYPE_SIZE - 1] & EMMC_WRITE_PROT_TYPE_MASK) != 0)
    return EFI_WRITE_PROTECTED;
  return EFI_SUCCESS;
}

EFI_STATUS AllocateBlock(UINT32 BlockSize, VOID **Buffer) {
  *Buffer = nullptr;
  if (EFI_ERROR(gBS->AllocatePool(EfiBootServicesData, BlockSize, Buffer)) || *Buffer == nullptr)
    return EFI_OUT_OF_RESOURCES;
  ZeroMem(*Buffer, BlockSize);
  return EFI_SUCCESS;
}

// The tuning proper, once the card may be switched: EFI_SUCCESS with both
// delays in Result, or the error that ended it.
EFI_STATUS TuneDelayLines(const EMMC_PARTITION_INFO *Info, UINT32 HostBase,
                          EFI_BLOCK_IO_PROTOCOL *BlockIo, EMMC_TUNING_RESULT *Result) {
  UINT32 BlockSize = BlockIo->Media->BlockSize;
  SWEEP S = {HostBase, BlockIo, Info->TestBlock, nullptr, FALSE};
  // Receive: the block is read once while the card still runs HS200.
  EFI_STATUS Status = AllocateBlock(BlockSize, &S.Buffer);
  if (EFI_ERROR(Status))
    return Status;
  Status = BlockIo->ReadBlocks(BlockIo, BlockIo->Media->MediaId, S.Block, BlockSize, S.Buffer);
  if (!EFI_ERROR(Status))
    Status = SetEmmcHs400Timing(Info, HostBase, 1);
  UINT8 Rx = 0;
  if (!EFI_ERROR(Status))
    Status = SweepDelayLine(S, kReceiveSweep, FALSE, EFI_CRC_ERROR, &Rx);
  gBS->FreePool(S.Buffer);
  if (EFI_ERROR(Status))
    return Status;
  Result->RxStrobeDll = Rx;

  // Transmit: the block as read is written back at each delay.
  S.Transmit = TRUE;
  if (EFI_ERROR(Status = AllocateBlock(BlockSize, &S.Buffer)))
    return Status;
  Status = BlockIo->ReadBlocks(BlockIo, BlockIo->Media->MediaId, S.Block, BlockSize, S.Buffer);
  UINT8 Tx = 0;
  if (!EFI_ERROR(Status))
    Status = SweepDelayLine(S, kTransmitSweep, TRUE, EFI_DEVICE_ERROR, &Tx);
  gBS->FreePool(S.Buffer);
  if (EFI_ERROR(Status))
    return Status;
  Result->TxDataDll = Tx;
  return EFI_SUCCESS;
}

} // namespace

EFI_STATUS SetEmmcHs400Timing(const EMMC_PARTITION_INFO *Info, UINT32 HostBase, UINT32 Enable) {
  SdHostSetClock(HostBase, kSwitchClockHz);
  EFI_STATUS Status = Switch(HostBase, EXT_CSD_HS_TIMING, EXT_CSD_TIMING_HIGH_SPEED);
  if (EFI_ERROR(Status))
    return Status;
  SetUhsMode(HostBase, SD_HOST_UHS_SDR25);
  Status = Switch(HostBase, EXT_CSD_BUS_WIDTH, Enable ? EXT_CSD_BUS_WIDTH_8_DDR : Info->BusWidth);
  if (EFI_ERROR(Status))
    return Status;
  SetUhsMode(HostBase, SD_HOST_UHS_DDR50);
  Status = Switch(HostBase, EXT_CSD_HS_TIMING, Enable ? Hs400Timing() : kHs200);
  if (EFI_ERROR(Status))
    return Status;
  UINT32 Capabilities = MmioRead32(HostBase + SD_HOST_CAPABILITIES_HIGH);
  UINT16 Mode = 0;
  if (Enable)
    Mode = (Capabilities & SD_HOST_CAPABILITY_HS400) != 0 ? SD_HOST_UHS_HS400 : 0;
  else
    Mode = (Capabilities & SD_HOST_CAPABILITY_SDR104) != 0 ? SD_HOST_UHS_SDR104 : 0;
  SetUhsMode(HostBase, Mode);
  SdHostSetClock(HostBase, kHs400ClockHz);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI RunEmmcHs400Tuning(VOID *This, UINT8 Revision, EMMC_PARTITION_INFO *Info,
                                     EMMC_TUNING_RESULT *Result) {
  (void)This;
  if (Result == nullptr)
    return EFI_INVALID_PARAMETER;
  Result->Valid = 0;
  if (Revision != kProtocolRevision)
    return EFI_UNSUPPORTED;
  UINT32 Config = PciEcamAddress(0, PCH_EMMC_DEVICE, PCH_EMMC_FUNCTION, 0);
  if (MmioRead16(Config + PCI_VENDOR_ID) == PCI_NO_DEVICE)
    return EFI_UNSUPPORTED;
  UINT16 Command = MmioRead16(Config + PCI_COMMAND);
  if ((Command & PCI_COMMAND_MEMORY) == 0)
    MmioWrite16(Config + PCI_COMMAND, (UINT16)(Command | PCI_COMMAND_MEMORY));
  UINT32 HostBase = MmioRead32(Config + PCI_BAR0) & PCI_BAR_ADDRESS_MASK;

  // Early steppings and configurations without tuning take HS400 as it
  // comes.
  if (GetLpcRevision() <= kLastEarlyStepping)
    return SetEmmcHs400Timing(Info, HostBase, 1);
  UINT32 Options = ConfigRead32(CHIPSET_CONFIG_EMMC);
  if ((Options & CHIPSET_EMMC_TUNING_ALLOWED) == 0)
    return (Options & CHIPSET_EMMC_SWITCH_WITHOUT_TUNING) != 0
               ? SetEmmcHs400Timing(Info, HostBase, 1)
               : EFI_ABORTED;

  // Only the tuning reads the caller's partition (the switch to HS400
  // above needs none): nothing more is touched for a caller that names no
  // device.
  if (Info == nullptr || Info->Device == nullptr)
    return EFI_INVALID_PARAMETER;

  // Before the switch: a device the tuning cannot use leaves the card as
  // it is and takes the controller's HS400 tuning bit back.
  EFI_BLOCK_IO_PROTOCOL *BlockIo = nullptr;
  EFI_STATUS Status =
      gBS->HandleProtocol(Info->Device, &gEfiBlockIoProtocolGuid, (VOID **)&BlockIo);
  if (!EFI_ERROR(Status) && (BlockIo == nullptr || BlockIo->Media == nullptr))
    Status = EFI_UNSUPPORTED;
  if (!EFI_ERROR(Status))
    Status = CheckWriteProtection(HostBase, BlockIo, Info->TestBlock);
  if (EFI_ERROR(Status)) {
    UINT32 Vendor = MmioRead32(HostBase + SD_HOST_VENDOR_CONTROL);
    MmioWrite32(HostBase + SD_HOST_VENDOR_CONTROL, Vendor & ~SD_HOST_VENDOR_CONTROL_HS400_TUNING);
    return Status;
  }

  Status = TuneDelayLines(Info, HostBase, BlockIo, Result);
  if (EFI_ERROR(Status)) {
    SetEmmcHs400Timing(Info, HostBase, 0);
    Result->Valid = 0;
    return Status;
  }
  Result->Valid = 1;
  return EFI_SUCCESS;
}
