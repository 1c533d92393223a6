// Bringing the controller's firmware up: boot-loader detection, soft
// reset, the boot mode the controller answers with, the upload of the
// carried controller and PHY firmware to a flashless controller, the start
// handshakes, and finally the firmware version, MAC address and mailbox.
#include "NicFirmware.h"
#include "NicHw.h"

#include "lib/hal/Hal.h"
#include "lib/support/Base.h"
#include "lib/support/SystemTable.h"

namespace {

// Boot-loader detection: back-to-back looks while the controller is still
// in reset and has posted no boot status.
constexpr UINT32 kDetectReads = 1'000;

// The TSC-timed waits.
constexpr UINT64 kWaitSeconds = 10;
constexpr UINTN kPollDelayUs = 1'000;

// The reset without boot loader: a settling delay, then counted polls.
constexpr UINTN kNoLoaderSettleUs = 10'000;
constexpr UINT32 kNoLoaderPolls = 1'000;
constexpr UINTN kNoLoaderPollUs = 10'000;

// Handshakes on the upload command register.
constexpr UINT32 kHandshakePolls = 1'000;
constexpr UINTN kHandshakeDelayUs = 1'000;
constexpr UINT32 kChunkPolls = 1'000;
constexpr UINT32 kPhyChunkPolls = 5'000;
constexpr UINTN kChunkDelayUs = 50;

// A wait of up to kWaitSeconds on the TSC. Elapsed ticks are compared with
// rate x seconds, saturated: converting ticks to nanoseconds would wrap
// after about six seconds at 3 GHz, and the wait would never end. A rate
// of 0 (never measured) makes the limit 0: the wait times out after the
// first look, and nothing is ever divided by it.
class TscDeadline {
public:
  explicit TscDeadline(UINT64 Seconds)
      : Start_(AsmReadTsc()),
        Limit_(TscTicksPerSecond > MAX_UINT64 / Seconds ? MAX_UINT64
                                                        : TscTicksPerSecond * Seconds) {}
  // The TSC only counts up; the difference is right across a wrap too.
  BOOLEAN Passed() const { return AsmReadTsc() - Start_ >= Limit_ ? TRUE : FALSE; }

private:
  UINT64 Start_;
  UINT64 Limit_;
};

UINT32 BootStatus(NicHwContext *Hw) {
  return NicRead32(Hw, NIC_REG_BOOT_STATUS) & NIC_BOOT_STATUS_MASK;
}

void RequestGlobalReset(NicHwContext *Hw) {
  NicUpdate32(Hw, NIC_REG_GLOBAL_CONTROL, NIC_GLOBAL_RESET_MASK, NIC_GLOBAL_RESET_REQUEST);
}

// The blocks refuse a soft reset while their reset-disable bit is set.
void ClearAllResetDisable(NicHwContext *Hw) {
  HwClearResetDisable(Hw, NIC_REG_RX_BLOCK_CONTROL);
  HwClearResetDisable(Hw, NIC_REG_TX_BLOCK_CONTROL);
  HwClearResetDisable(Hw, NIC_REG_SYS_BLOCK_CONTROL);
}

// Writes Command to the upload command register, then polls it Polls times
// after a Stall of DelayUs each; the handshake word seen, or 0 for none.
UINT32 Handshake(NicHwContext *Hw, UINT32 Command, UINT32 Polls, UINTN DelayUs) {
  NicWrite32(Hw, NIC_REG_UPLOAD_COMMAND, Command);
  for (UINT32 Poll = 0; Poll < Polls; ++Poll) {
    gBS->Stall(DelayUs);
    UINT32 Answer = NicRead32(Hw, NIC_REG_UPLOAD_COMMAND);
    if (Answer == NIC_HANDSHAKE_CONTINUE || Answer == NIC_HANDSHAKE_DONE ||
        Answer == NIC_HANDSHAKE_FAILED)
      return Answer;
  }
  return 0;
}

BOOLEAN SoftResetWithBootLoader(NicHwContext *Hw, UINT32 *BootMode) {
  NicWrite32(Hw, NIC_REG_BOOT_CONTROL, NIC_BOOT_LOADER_PREPARE);
  NicWrite32(Hw, NIC_REG_RESET_ACK, 1);
  NicWrite32(Hw, NIC_REG_RESET_SCRATCH, 0);
  // The boot loader replaces this with its answer once it has restarted.
  NicWrite32(Hw, NIC_REG_BOOT_STATUS, NIC_BOOT_STATUS_RESETTING);
  ClearAllResetDisable(Hw);
  RequestGlobalReset(Hw);
  NicWrite32(Hw, NIC_REG_BOOT_CONTROL, NIC_BOOT_LOADER_RESTART);

  TscDeadline Deadline(kWaitSeconds);
  do {
    UINT32 Status = BootStatus(Hw);
    if (Status == NIC_BOOT_STATUS_LOADER_READY || Status == NIC_BOOT_STATUS_WANTS_FIRMWARE) {
      if (BootMode != nullptr)
        *BootMode = Status == NIC_BOOT_STATUS_LOADER_READY ? NIC_BOOT_MODE_BOOT_LOADER
                                                           : NIC_BOOT_MODE_FLASHLESS;
      return TRUE;
    }
    if (Status != 0 && Status != NIC_BOOT_STATUS_RESETTING)
      return FALSE;
    gBS->Stall(kPollDelayUs);
  } while (!Deadline.Passed());
  return FALSE;
}

BOOLEAN SoftResetWithoutBootLoader(NicHwContext *Hw, UINT32 *BootMode) {
  if (BootMode != nullptr)
    *BootMode = NIC_BOOT_MODE_FLASH;
  RequestGlobalReset(Hw);
  NicWrite32(Hw, NIC_REG_BOOT_CONTROL, NIC_BOOT_HOLD);
  NicWrite32(Hw, NIC_REG_RESET_SCRATCH, 0);
  NicWrite32(Hw, NIC_REG_RESET_NO_LOADER, 1);
  gBS->Stall(kNoLoaderSettleUs);
  NicWrite32(Hw, NIC_REG_BOOT_CONTROL, NIC_BOOT_HARD_RESET);

  BOOLEAN Done = FALSE;
  for (UINT32 Poll = 0; !Done && Poll < kNoLoaderPolls; ++Poll) {
    Done = (NicRead32(Hw, NIC_REG_RESET_STATUS) & NIC_RESET_DONE) != 0;
    if (!Done)
      gBS->Stall(kNoLoaderPollUs);
  }
  if (!Done)
    return FALSE;

  NicWrite32(Hw, NIC_REG_BOOT_CONTROL, NIC_BOOT_HOLD);
  NicWrite32(Hw, NIC_REG_RESET_ACK, 1);
  ClearAllResetDisable(Hw);
  RequestGlobalReset(Hw);
  for (UINT32 Poll = 0; Poll < kNoLoaderPolls; ++Poll) {
    if (NicRead32(Hw, NIC_REG_FIRMWARE_VERSION) != 0)
      return TRUE;
    gBS->Stall(kNoLoaderPollUs);
  }
  return FALSE;
}

// Bit 0 (the PHY runs its firmware) or bit 9 (it asks for it) of the PHY
// status, within the wait; 0 on time-out.
UINT32 WaitPhyReadyOrAsking(NicHwContext *Hw) {
  TscDeadline Deadline(kWaitSeconds);
  do {
    UINT32 Phy = NicRead32(Hw, NIC_REG_PHY_STATUS) & (NIC_PHY_READY | NIC_PHY_WANTS_IMAGE);
    if (Phy != 0)
      return Phy;
  } while (!Deadline.Passed());
  return 0;
}

// Starts the uploaded PHY firmware and waits until it runs.
BOOLEAN StartPhy(NicHwContext *Hw) {
  UINT32 Answer = Handshake(Hw, NIC_UPLOAD_GO, kHandshakePolls, kHandshakeDelayUs);
  return Answer == NIC_HANDSHAKE_DONE && FwWaitPhyReady(Hw);
}

// Steps after the controller's own firmware runs: the PHY's firmware,
// uploaded when the PHY asks for it, and started. FALSE on failure.
BOOLEAN BringUpPhy(NicHwContext *Hw) {
  if ((NicRead32(Hw, NIC_REG_PHY_STATUS) & NIC_PHY_READY) != 0) {
    // The PHY kept its firmware: no upload, and the firmware version is
    // read straight away.
    Hw->PhyUploaded = 1;
    Hw->PhyReady = 1;
    return TRUE;
  }
  UINT32 Phy = WaitPhyReadyOrAsking(Hw);
  if (Phy == 0)
    return FALSE;
  if ((Phy & NIC_PHY_WANTS_IMAGE) != 0) {
    const NIC_FIRMWARE_SECTION &One = kNicFirmwareSections[NicFirmwarePhy1];
    const NIC_FIRMWARE_SECTION &Two = kNicFirmwareSections[NicFirmwarePhy2];
    PhyUploadSection(Hw, One.DeviceAddress, (const UINT32 *)gNicFirmwarePhy1, One.Size / 4);
    PhyUploadSection(Hw, Two.DeviceAddress, (const UINT32 *)gNicFirmwarePhy2, Two.Size / 4);
  }
  Hw->PhyUploaded = 1;
  if ((NicRead32(Hw, NIC_REG_PHY_STATUS) & NIC_PHY_READY) == 0 && !StartPhy(Hw))
    return FALSE;
  Hw->PhyReady = 1;
  return FwWaitStarted(Hw);
}

} // namespace

EFI_STATUS HwResetAndStartFirmware(NicAdapter *Adapter) {
  NicHwContext *Hw = Adapter->HwContext;
  // A controller with a boot loader posts a boot status once out of reset;
  // one without leaves it 0 and shows its reset done.
  UINT32 ResetStatus = NIC_RESET_IN_PROGRESS;
  UINT32 Boot = 0;
  for (UINT32 Read = 0; Read < kDetectReads && ResetStatus == NIC_RESET_IN_PROGRESS && Boot == 0;
       ++Read) {
    ResetStatus = NicRead32(Hw, NIC_REG_RESET_STATUS);
    Boot = NicRead32(Hw, NIC_REG_BOOT_STATUS);
  }
  if (ResetStatus == NIC_RESET_IN_PROGRESS && Boot == 0)
    return EFI_DEVICE_ERROR;
  Hw->BootLoaderPresent = Boot != 0 ? 1 : 0;

  UINT32 BootMode = 0;
  if (!HwSoftReset(Hw, &BootMode) || BootMode == 0)
    return EFI_DEVICE_ERROR;
  if (BootMode == NIC_BOOT_MODE_FLASH || BootMode == NIC_BOOT_MODE_BOOT_LOADER) {
    Hw->FlashBoot = 1;
    if (!FwWaitStarted(Hw))
      return EFI_DEVICE_ERROR;
  } else {
    if (!FwLoadFlashless(Hw))
      return EFI_DEVICE_ERROR;
    FwMailboxGo(Hw);
    if (!FwWaitBootLoader(Hw) || !BringUpPhy(Hw))
      return EFI_DEVICE_ERROR;
  }
  // Its failures (no firmware, no mailbox) are passed on as they are. A
  // version 1 firmware that showed life is ready too, though it gave no
  // address.
  EFI_STATUS Status = HwReadMacAndMailbox(Adapter);
  if (EFI_ERROR(Status))
    return Status;
  Adapter->HardwareReady = 1;
  return Status;
}

BOOLEAN HwSoftReset(NicHwContext *Hw, UINT32 *BootMode) {
  return Hw->BootLoaderPresent ? SoftResetWithBootLoader(Hw, BootMode)
                               : SoftResetWithoutBootLoader(Hw, BootMode);
}

BOOLEAN FwLoadFlashless(NicHwContext *Hw) {
  if (BootStatus(Hw) != NIC_BOOT_STATUS_WANTS_FIRMWARE)
    return FALSE;
  const NIC_FIRMWARE_SECTION &A = kNicFirmwareSections[NicFirmwareControllerA];
  const NIC_FIRMWARE_SECTION &B = kNicFirmwareSections[NicFirmwareControllerB];
  FwUploadSection(Hw, B.DeviceAddress, gNicFirmwareControllerB, B.Size);
  FwUploadSection(Hw, A.DeviceAddress, gNicFirmwareControllerA, A.Size);
  // The window becomes the firmware's status words once it runs.
  for (UINT32 I = 0; I < NIC_WINDOW_DWORDS; ++I)
    NicWrite32(Hw, NIC_REG_WINDOW + 4 * I, 0);
  return TRUE;
}

void FwUploadSection(NicHwContext *Hw, UINT32 DeviceAddress, const UINT8 *Source,
                     UINT32 ByteCount) {
  // In 64 bits: DeviceAddress + ByteCount may pass 4 GiB.
  UINT64 Start = DeviceAddress;
  UINT64 From = 0, To = 0;
  if (!NicClipToUploadWindow(Start, Start + ByteCount, &From, &To))
    return;
  const UINT8 *Data = Source + (From - Start);
  UINT32 Dwords = (UINT32)((To - From) / 4); // fewer than 4 bytes: nothing
  UINT32 Address = (UINT32)From;
  for (UINT32 Done = 0; Done < Dwords;) {
    UINT32 Count = MIN(Dwords - Done, (UINT32)NIC_UPLOAD_CHUNK_DWORDS);
    NicWrite32(Hw, NIC_REG_UPLOAD_ADDRESS, Address);
    for (UINT32 I = 0; I < Count; ++I)
      NicWrite32(Hw, NIC_REG_WINDOW + 4 * I, ReadUnaligned32(Data + 4 * (Done + I)));
    // Refused or unanswered chunks end the upload; the failure shows later
    // as a time-out of the boot loader.
    if (Handshake(Hw, NIC_UPLOAD_GO | Count, kChunkPolls, kChunkDelayUs) != NIC_HANDSHAKE_CONTINUE)
      return;
    Done += Count;
    Address += 4 * Count;
  }
}

void FwMailboxGo(NicHwContext *Hw) {
  // The answer does not matter: a failed upload shows as the boot loader
  // never reporting ready.
  Handshake(Hw, NIC_UPLOAD_GO, kHandshakePolls, kHandshakeDelayUs);
}

BOOLEAN FwWaitBootLoader(NicHwContext *Hw) {
  TscDeadline Deadline(kWaitSeconds);
  do {
    if (BootStatus(Hw) == NIC_BOOT_STATUS_LOADER_READY) {
      NicWrite32(Hw, NIC_REG_BOOT_CONTROL, NIC_BOOT_RUN);
      return TRUE;
    }
    gBS->Stall(kPollDelayUs);
  } while (!Deadline.Passed());
  return FALSE;
}

BOOLEAN FwWaitStarted(NicHwContext *Hw) {
  BOOLEAN Started = FALSE;
  TscDeadline Deadline(kWaitSeconds);
  do {
    Started = NicRead32(Hw, NIC_REG_FIRMWARE_VERSION) != 0;
    if (!Started)
      gBS->Stall(kPollDelayUs);
  } while (!Started && !Deadline.Passed());
  NicWrite32(Hw, NIC_REG_BOOT_CONTROL, NIC_BOOT_RUN);
  return Started;
}

void PhyUploadSection(NicHwContext *Hw, UINT32 DeviceAddress, const UINT32 *Source,
                      UINT32 DwordCount) {
  // The PHY advances the address itself from one chunk to the next.
  NicWrite32(Hw, NIC_REG_UPLOAD_ADDRESS, DeviceAddress);
  for (UINT32 Done = 0; Done < DwordCount;) {
    UINT32 Count = MIN(DwordCount - Done, (UINT32)NIC_PHY_CHUNK_DWORDS);
    for (UINT32 I = 0; I < Count; ++I)
      NicWrite32(Hw, NIC_REG_WINDOW + 4 * I, Source[Done + I]);
    if (Handshake(Hw, NIC_UPLOAD_GO | Count, kPhyChunkPolls, kChunkDelayUs) !=
        NIC_HANDSHAKE_CONTINUE)
      return;
    Done += Count;
  }
}

BOOLEAN FwWaitPhyReady(NicHwContext *Hw) {
  TscDeadline Deadline(kWaitSeconds);
  do {
    UINT32 Phy = NicRead32(Hw, NIC_REG_PHY_STATUS);
    if ((Phy & (NIC_PHY_READY | NIC_PHY_DONE)) != 0)
      return (Phy & NIC_PHY_READY) != 0 ? TRUE : FALSE;
  } while (!Deadline.Passed());
  return FALSE;
}
