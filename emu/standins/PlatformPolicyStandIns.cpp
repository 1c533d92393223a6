// The platform policy driver's producers as one group, and the default
// board's PCI patch list.
#include "emu/standins/PlatformPolicyStandIns.h"

#include <cstring>

#include "PlatformPolicy.h"
#include "emu/standins/CpuTurboRatioStandIn.h"
#include "emu/machine/PciConfig.h"
#include "emu/standins/Internal.h"
#include "emu/standins/SmbiosStandIn.h"
#include "uefi/Guids.h"

namespace emu::standins {

// Only copies the board's settings into the SMBIOS, turbo-ratio and boot-device-selection stores.
// Nothing is installed here, so it has to run before InstallPlatformPolicyStandIns for the
// protocols to report these values.
void ConfigurePlatformPolicyStandIns(const Board &B) {
  ConfigureSmbios(B.SmbiosMajor, B.SmbiosMinor, B.SmbiosFirstHandle);
  ConfigureCpuTurboRatio(B.CpuTurboMinRatio, B.CpuTurboMaxRatio);
  StandIns().Bds.PciPatchSignals = B.PciPatchSignals;
}

EFI_STATUS EFIAPI InstallPlatformPolicyStandIns(EFI_HANDLE, EFI_SYSTEM_TABLE *SystemTable) {
  SmbiosStandIn &S = SmbiosStore();
  EFI_STATUS Status = internal::BindSystemTable(SystemTable, false);
  if (Status != EFI_SUCCESS)
    return Status;
  // A non-null SMBIOS handle marks the whole group as installed, because both protocols go onto
  // that one handle.
  if (S.Handle != nullptr)
    return EFI_ALREADY_STARTED;
  // The table is published before the protocols so that a failed install below can withdraw it
  // again. A failed publish leaves nothing to undo.
  Status = PublishSmbiosTable(SystemTable->BootServices);
  if (Status != EFI_SUCCESS)
    return Status;
  Status = internal::InstallOnNewHandle(&S.Handle, &gEfiSmbiosProtocolGuid, &S.Protocol,
                                        &gCpuTurboRatioProtocolGuid, &CpuTurboRatio().Protocol);
  if (Status != EFI_SUCCESS)
    WithdrawSmbiosTable(SystemTable->BootServices);
  return Status;
}

std::vector<uint8_t> BuildPciPatchList(const std::vector<PciPatchEntrySpec> &Entries) {
  // The zero fill leaves every item slot past an entry's own items zero. For example, two entries
  // take 1 + 2 * PCI_PATCH_ENTRY_SIZE bytes.
  std::vector<uint8_t> Blob(1 + Entries.size() * PCI_PATCH_ENTRY_SIZE, 0);
  Blob[0] = (uint8_t)Entries.size();
  for (size_t E = 0; E < Entries.size(); ++E) {
    uint8_t *Entry = &Blob[1 + E * PCI_PATCH_ENTRY_SIZE];
    memcpy(Entry + PCI_PATCH_ENTRY_ECAM_OFFSET, &Entries[E].EcamOffset, sizeof(uint64_t));
    Entry[PCI_PATCH_ENTRY_ITEM_COUNT] = (uint8_t)Entries[E].Items.size();
    // Items past PCI_PATCH_MAX_ITEMS are not written into the blob.
    for (size_t I = 0; I < Entries[E].Items.size() && I < PCI_PATCH_MAX_ITEMS; ++I) {
      const PciPatchItemSpec &Spec = Entries[E].Items[I];
      uint8_t *Item = Entry + PCI_PATCH_ENTRY_ITEMS + I * PCI_PATCH_ITEM_SIZE;
      memcpy(Item + PCI_PATCH_ITEM_REGISTER, &Spec.Register, sizeof Spec.Register);
      Item[PCI_PATCH_ITEM_WIDTH] = Spec.Width;
      memcpy(Item + PCI_PATCH_ITEM_AND_MASK, &Spec.AndMask, sizeof Spec.AndMask);
      memcpy(Item + PCI_PATCH_ITEM_OR_VALUE, &Spec.OrValue, sizeof Spec.OrValue);
    }
  }
  return Blob;
}

std::vector<uint8_t> DefaultPciPatchList(const Board &B) {
  // 64-byte cache lines (in dwords) and a latency timer of 32 clocks.
  constexpr uint16_t kCacheLineSize = 0x0C, kLatencyTimer = 0x0D;
  std::vector<PciPatchEntrySpec> Entries;
  for (const MassStorageConfig &C : B.MassStorage) {
    // Mass-storage functions past PCI_PATCH_LIST_MAX_ENTRIES get no entry.
    if (Entries.size() == PCI_PATCH_LIST_MAX_ENTRIES)
      break;
    // The entry's offset is its function's register 0 taken relative to the ECAM base, not an
    // absolute address.
    uint64_t Offset = PciExpressAddress(C.Bus, C.Device, C.Function, 0) - kPciExpressBase;
    Entries.push_back({Offset, {{kCacheLineSize, 1, 0x00, 0x10}, {kLatencyTimer, 1, 0x00, 0x20}}});
  }
  return BuildPciPatchList(Entries);
}

} // namespace emu::standins
