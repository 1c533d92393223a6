// The BDS architectural protocol: the end of a boot on this board. Entry
// connects every controller, signals ReadyToBoot, runs the board's boot
// actions and reports to dxe-emu; it never returns.
#include "emu/machine/Machine.h"
#include "emu/standins/Internal.h"
#include "uefi/Guids.h"

namespace emu::standins {

namespace {

void EFIAPI ReadyToBootNotify(EFI_EVENT, VOID *) {}

void ConnectEveryController(EFI_BOOT_SERVICES *Bs) {
  UINTN Count = 0;
  EFI_HANDLE *Handles = nullptr;
  if (Bs->LocateHandleBuffer(AllHandles, nullptr, nullptr, &Count, &Handles) != EFI_SUCCESS)
    return;
  for (UINTN I = 0; I < Count; ++I) {
    // Failures are the normal case here: most handles are no controllers.
    Bs->ConnectController(Handles[I], nullptr, nullptr, TRUE);
    ++StandIns().Bds.HandlesConnected;
  }
  Bs->FreePool(Handles);
}

// Signalling one member of the group queues every member; the event made
// for it is closed again at once.
void SignalReadyToBoot(EFI_BOOT_SERVICES *Bs) {
  EFI_EVENT Event = nullptr;
  if (Bs->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, ReadyToBootNotify, nullptr,
                        &gEfiEventReadyToBootGuid, &Event) != EFI_SUCCESS)
    return;
  Bs->SignalEvent(Event);
  Bs->CloseEvent(Event);
  StandIns().Bds.ReadyToBootSignalled = true;
}

void EFIAPI BdsEntry(EFI_BDS_ARCH_PROTOCOL *) {
  BdsStandIn &B = StandIns().Bds;
  B.Entered = true;
  EFI_BOOT_SERVICES *Bs = StandIns().BootServices;
  if (Bs != nullptr) {
    ConnectEveryController(Bs);
    SignalReadyToBoot(Bs);
  }
  for (const std::function<void()> &Action : B.BootActions)
    Action();
  Machine::Current().EndRun(Outcome::BdsReport, 0,
                            "BDS: controllers connected, ReadyToBoot signalled");
}

} // namespace

namespace internal {

void InitBds(BdsStandIn &S) {
  S.Protocol = {BdsEntry};
}

} // namespace internal

} // namespace emu::standins
