// The platform's eMMC block driver: Block I/O on the board's card and its
// call of the chipset's HS400 tuning.
#include "emu/standins/EmmcStandIn.h"

#include <cstdio>
#include <vector>

#include "emu/board/BoardDevices.h"
#include "emu/machine/Machine.h"
#include "emu/standins/Internal.h"
#include "uefi/Guids.h"

namespace emu::standins {

namespace {

// Passed as the revision argument of the single RunEmmcHs400Tuning call in OnTuningProtocol.
constexpr UINT8 kTuningRevision = 1;

// The chipset's SD host controller for the eMMC. Null when no board devices are installed, when
// there is no chipset model, or when the chipset config marks the eMMC absent. With null here,
// transfers fail with EFI_INVALID_PARAMETER and the install installs nothing.
SdHostController *Host() {
  if (!BoardDevicesInstalled() || !InstalledBoardDevices().Chipset)
    return nullptr;
  ChipsetModel &Pch = *InstalledBoardDevices().Chipset;
  return Pch.Config().Emmc.Present ? &Pch.Emmc() : nullptr;
}

// Checks run in this order: wrong instance or no controller, then a stale MediaId, then a null
// buffer, then a size that is not a multiple of 512. A BufferSize of 0 passes every check, giving
// Blocks 0, so no block moves.
EFI_STATUS CheckTransfer(EFI_BLOCK_IO_PROTOCOL *This, UINT32 MediaId, EFI_LBA Lba, UINTN BufferSize,
                         const VOID *Buffer) {
  EmmcStandInState &S = EmmcStandIn();
  if (This != &S.BlockIo || Host() == nullptr)
    return EFI_INVALID_PARAMETER;
  if (MediaId != S.Media.MediaId)
    return EFI_MEDIA_CHANGED;
  if (Buffer == nullptr)
    return EFI_INVALID_PARAMETER;
  if (BufferSize % kEmmcBlockSize != 0)
    return EFI_BAD_BUFFER_SIZE;
  // The request must end within the medium: LBA and count checked so that
  // neither sum can wrap.
  uint64_t Blocks = BufferSize / kEmmcBlockSize;
  // Lba is checked first so LastBlock - Lba cannot underflow. For example, with LastBlock 999, Lba
  // 998 and 2048 bytes is 4 blocks, which is more than 999 - 998 + 1 = 2, so it is rejected; 1024
  // bytes (2 blocks) passes.
  if (Lba > S.Media.LastBlock || Blocks > S.Media.LastBlock - Lba + 1)
    return EFI_INVALID_PARAMETER;
  return EFI_SUCCESS;
}

// The shared path of ReadBlocks and WriteBlocks: validate, refuse writes to a read-only medium,
// spend virtual time, then ask the controller whether its current delay passes. Every call is
// appended to Calls, failed ones included.
EFI_STATUS Transfer(bool Write, EFI_BLOCK_IO_PROTOCOL *This, UINT32 MediaId, EFI_LBA Lba,
                    UINTN BufferSize, const VOID *Buffer) {
  EmmcStandInState &S = EmmcStandIn();
  EFI_STATUS Status = CheckTransfer(This, MediaId, Lba, BufferSize, Buffer);
  if (Status == EFI_SUCCESS && Write && S.Media.ReadOnly)
    Status = EFI_WRITE_PROTECTED;
  SdHostController *H = Host();
  // The delay is sampled even when the request already failed; it is 0 without a controller. Reads
  // record ReceiveDelay(0).
  uint8_t Delay = H == nullptr ? 0 : Write ? H->TransmitDelay() : H->ReceiveDelay(0);
  if (Status == EFI_SUCCESS) {
    uint64_t Blocks = BufferSize / kEmmcBlockSize;
    // Time is spent before the pass check, so a CRC failure costs as much virtual time as a
    // success. For example, 4096 bytes is 8 blocks, and 8 * 20'000'000 ps gives 160 us.
    WaitVirtualTime(Blocks * kEmmcBlockPs);
    // H is non-null here because CheckTransfer succeeds only with a controller. A failed pass
    // moves no block at all, so there is never a partial transfer.
    if (!(Write ? H->WritePasses() : H->ReadPasses())) {
      Status = EFI_CRC_ERROR;
    } else {
      EmmcCard &Card = H->Card();
      // Blocks go straight to the card model one at a time, never through the controller's
      // registers.
      for (uint64_t B = 0; B < Blocks; ++B) {
        if (Write)
          Card.WriteBlock(Lba + B, (const uint8_t *)Buffer + B * kEmmcBlockSize);
        else
          Card.ReadBlock(Lba + B, (uint8_t *)Buffer + B * kEmmcBlockSize);
      }
    }
  }
  S.Calls.push_back({Write, Lba, BufferSize, Delay, Status});
  return Status;
}

EFI_STATUS EFIAPI Reset(EFI_BLOCK_IO_PROTOCOL *, BOOLEAN) {
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI ReadBlocks(EFI_BLOCK_IO_PROTOCOL *This, UINT32 MediaId, EFI_LBA Lba,
                             UINTN BufferSize, VOID *Buffer) {
  return Transfer(false, This, MediaId, Lba, BufferSize, Buffer);
}

EFI_STATUS EFIAPI WriteBlocks(EFI_BLOCK_IO_PROTOCOL *This, UINT32 MediaId, EFI_LBA Lba,
                              UINTN BufferSize, const VOID *Buffer) {
  return Transfer(true, This, MediaId, Lba, BufferSize, Buffer);
}

// Writes reach the card model immediately, so there is nothing to flush.
EFI_STATUS EFIAPI FlushBlocks(EFI_BLOCK_IO_PROTOCOL *) {
  return EFI_SUCCESS;
}

// Once the tuning protocol is there: one call, as the driver makes when it
// brings the card up in HS400.
void EFIAPI OnTuningProtocol(EFI_EVENT, VOID *) {
  EmmcStandInState &S = EmmcStandIn();
  // Called keeps the tuning to one run, even though the install signals the event itself and the
  // notify fires again for any later protocol install.
  if (S.Tuning.Called)
    return;
  EMMC_TUNING_PROTOCOL *Tuning = nullptr;
  // If no instance exists yet, as happens on the install's own SignalEvent before the chipset
  // driver has run, this returns and waits for the protocol notify.
  if (StandIns().BootServices->LocateProtocol(&gEmmcTuningProtocolGuid, nullptr,
                                              (VOID **)&Tuning) != EFI_SUCCESS ||
      Tuning == nullptr)
    return;
  EMMC_PARTITION_INFO Info = {};
  Info.Device = S.Handle;
  Info.TestBlock = S.Config.TestBlock;
  Info.BusWidth = S.Config.BusWidth;
  // Called is set before the tuning runs, so a signal of TuningEvent arriving during the call
  // finds the work already done.
  S.Tuning.Called = true;
  S.Tuning.Status = Tuning->RunEmmcHs400Tuning(Tuning, kTuningRevision, &Info, &S.Tuning.Result);
  S.Tuning.TimePs = Machine::Current().Time().NowPs();
}

} // namespace

// A lazily built singleton whose BlockIo points at the functions above. BlockIo.Media points into
// the same heap object, so it stays valid for as long as the process runs.
EmmcStandInState &EmmcStandIn() {
  // Never destroyed: a run that ends by EndRun or exit may be inside a member.
  static EmmcStandInState *State = [] {
    auto *S = new EmmcStandInState;
    S->BlockIo.Revision = EFI_BLOCK_IO_PROTOCOL_REVISION;
    S->BlockIo.Media = &S->Media;
    S->BlockIo.Reset = Reset;
    S->BlockIo.ReadBlocks = ReadBlocks;
    S->BlockIo.WriteBlocks = WriteBlocks;
    S->BlockIo.FlushBlocks = FlushBlocks;
    return S;
  }();
  return *State;
}

void ConfigureEmmcStandIn(const EmmcDriverConfig &Config) {
  EmmcStandInState &S = EmmcStandIn();
  // Only the configuration, the call log and the tuning outcome are reset. Installed, Handle and
  // the event stay as they were, so reconfiguring does not allow a second install.
  S.Config = Config;
  S.Calls.clear();
  S.Tuning = {};
}

EFI_STATUS EFIAPI InstallEmmcStandIn(EFI_HANDLE, EFI_SYSTEM_TABLE *SystemTable) {
  EFI_STATUS Status = internal::BindSystemTable(SystemTable, false);
  if (Status != EFI_SUCCESS)
    return Status;
  EmmcStandInState &S = EmmcStandIn();
  // Installed is set before the board is checked, so a second call gets EFI_ALREADY_STARTED even
  // when the first call installed nothing.
  if (S.Installed)
    return EFI_ALREADY_STARTED;
  S.Installed = true;
  SdHostController *H = Host();
  if (!S.Config.Present || H == nullptr)
    return EFI_SUCCESS;
  S.Media = {};
  S.Media.MediaId = S.Config.MediaId;
  S.Media.MediaPresent = TRUE;
  S.Media.ReadOnly = S.Config.ReadOnly;
  S.Media.BlockSize = kEmmcBlockSize;
  // The index of the card's last block; for example, a 1000-block card gives LastBlock 999.
  S.Media.LastBlock = H->Card().Blocks() - 1;
  if ((Status = internal::InstallOnNewHandle(&S.Handle, &gEfiBlockIoProtocolGuid, &S.BlockIo)) !=
      EFI_SUCCESS)
    return Status;
  // Without Tune, Block I/O is still installed but no tuning is ever attempted, and
  // DescribeEmmcTuning reports it as not offered.
  if (!S.Config.Tune)
    return EFI_SUCCESS;
  EFI_BOOT_SERVICES *Bs = StandIns().BootServices;
  if ((Status = Bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, OnTuningProtocol, nullptr,
                                &S.TuningEvent)) != EFI_SUCCESS)
    return Status;
  if ((Status = Bs->RegisterProtocolNotify(&gEmmcTuningProtocolGuid, S.TuningEvent,
                                           &S.TuningRegistration)) != EFI_SUCCESS)
    return Status;
  // The chipset driver may have offered the tuning before this driver ran.
  return Bs->SignalEvent(S.TuningEvent);
}

// Empty unless Block I/O was installed on a handle. Delays are printed only when the result's
// Valid is 1; the status appears in both forms.
std::vector<std::string> DescribeEmmcTuning() {
  const EmmcStandInState &S = EmmcStandIn();
  if (!S.Installed || S.Handle == nullptr)
    return {};
  if (!S.Tuning.Called)
    return {"eMMC HS400 tuning: not offered (no EmmcTuningProtocol)"};
  char Line[160];
  const EMMC_TUNING_RESULT &R = S.Tuning.Result;
  if (R.Valid == 1)
    snprintf(Line, sizeof Line,
             "eMMC HS400 tuning: %s, receive delay %#04x, transmit delay %#04x (test block %#llx)",
             internal::StatusText(S.Tuning.Status).c_str(), R.RxStrobeDll, R.TxDataDll,
             (unsigned long long)S.Config.TestBlock);
  else
    snprintf(Line, sizeof Line, "eMMC HS400 tuning: %s, no delays tuned (test block %#llx)",
             internal::StatusText(S.Tuning.Status).c_str(), (unsigned long long)S.Config.TestBlock);
  return {Line};
}

} // namespace emu::standins
