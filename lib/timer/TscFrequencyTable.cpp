// The module's TSC rate and the TscFrequencyTable: read the table when an
// earlier module published it, else take the earlier phase's HOB or
// measure, and publish the rate for the modules that follow.
#include "lib/support/Base.h"
#include "lib/support/Hob.h"
#include "lib/support/SystemTable.h"
#include "lib/timer/TscTimer.h"

constinit UINT64 gTscFrequency = 0;

namespace {

// The rate in the published table, or 0 when there is none (or it holds 0).
UINT64 RateFromTable(void) {
  void *Table = nullptr;
  if (EFI_ERROR(EfiGetSystemConfigurationTable(&gTscFrequencyTableGuid, &Table)) ||
      Table == nullptr)
    return 0;
  return ReadUnaligned64(Table);
}

// The rate in the first TscFrequencyTable HOB, or 0 when there is none, or
// when its data is too short to hold one.
UINT64 RateFromHob(void) {
  const void *Hob = GetFirstGuidHob(&gTscFrequencyTableGuid);
  if (Hob == nullptr || GET_HOB_LENGTH(Hob) < sizeof(EFI_HOB_GUID_TYPE) + sizeof(UINT64))
    return 0;
  return ReadUnaligned64(GET_GUID_HOB_DATA(Hob));
}

} // namespace

void SetUpTscFrequencyTable(void) {
  UINT64 Rate = RateFromTable();
  if (Rate != 0) {
    gTscFrequency = Rate;
    return;
  }
  // A rate of 0 is no rate: every delay timed with it would end at once.
  Rate = RateFromHob();
  if (Rate == 0)
    Rate = CalibrateTsc();
  gTscFrequency = Rate;

  // Published also when the rate came from the HOB, so that the modules
  // that follow need not read it again. Without pool nothing is published;
  // the module keeps its rate.
  if (gBS == nullptr)
    return;
  UINT64 *Buffer = nullptr;
  if (EFI_ERROR(gBS->AllocatePool(EfiBootServicesData, sizeof(UINT64), (VOID **)&Buffer)) ||
      Buffer == nullptr)
    return;
  *Buffer = Rate;
  if (EFI_ERROR(gBS->InstallConfigurationTable(&gTscFrequencyTableGuid, Buffer)))
    gBS->FreePool(Buffer);
}
