// The BDS architectural protocol: the end of a boot on this board. Entry
// has the PCI bus announce that enumeration is complete, signals EndOfDxe,
// connects every controller, signals ReadyToBoot (and the legacy-boot
// group when the board asks), runs the board's boot actions and reports to
// dxe-emu; it never returns.
#include "emu/machine/Machine.h"
#include "emu/standins/ChipsetStandIns.h"
#include "emu/standins/Internal.h"
#include "emu/standins/PciBus.h"
#include "uefi/Guids.h"

namespace emu::standins {

namespace {

void EFIAPI GroupNotify(EFI_EVENT, VOID *) {}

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

// Signalling one member of a group queues every member; the event made
// for it is closed again at once.
bool SignalGroup(EFI_BOOT_SERVICES *Bs, const EFI_GUID &Group) {
  EFI_EVENT Event = nullptr;
  if (Bs->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, GroupNotify, nullptr, &Group, &Event) !=
      EFI_SUCCESS)
    return false;
  Bs->SignalEvent(Event);
  Bs->CloseEvent(Event);
  return true;
}

void EFIAPI BdsEntry(EFI_BDS_ARCH_PROTOCOL *) {
  BdsStandIn &B = StandIns().Bds;
  B.Entered = true;
  EFI_BOOT_SERVICES *Bs = StandIns().BootServices;
  if (Bs != nullptr) {
    // Before anything is connected, as a platform's boot manager does: the
    // chipset is locked down and its ACPI data filled.
    InstallPciEnumerationComplete();
    B.EndOfDxeSignalled = SignalGroup(Bs, gEfiEndOfDxeEventGroupGuid);
    ConnectEveryController(Bs);
    B.ReadyToBootSignalled = SignalGroup(Bs, gEfiEventReadyToBootGuid);
    if (ChipsetStandIns().Config.LegacyBoot)
      B.LegacyBootSignalled = SignalGroup(Bs, gEfiEventLegacyBootGuid);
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
