// The chipset HOBs of the earlier phase.
#include "emu/prephase/ChipsetHobs.h"

namespace emu {

namespace {

// HOB lengths are multiples of eight: data of another length is padded
// with zeros, as the earlier phase pads it.
void Add(HobBuilder &B, const EFI_GUID &Guid, const std::vector<uint8_t> &Data) {
  B.AddGuid(Guid, Data.data(), (uint16_t)Data.size());
}

} // namespace

void AddChipsetHobs(HobBuilder &B, const ChipsetHobsConfig &Hobs) {
  if (Hobs.Config)
    Add(B, gChipsetConfigHobGuid, *Hobs.Config);
  if (Hobs.NvsRecords)
    Add(B, gNvsRecordsHobGuid, *Hobs.NvsRecords);
  if (Hobs.PendingReset)
    Add(B, gPendingResetHobGuid, *Hobs.PendingReset);
  if (Hobs.MeResetBypass)
    B.AddGuid(gMeResetBypassHobGuid, nullptr, 0);
}

} // namespace emu
