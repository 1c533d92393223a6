// The PCH series and LPC revision cache: one accessor loads both, so that
// whichever a caller asks for first (the eMMC tuning may ask for the
// revision before anything asked for the series) fills the cache.
#include "lib/pch/PchInfo.h"

#include "hw/PchRegisters.h"
#include "lib/hal/Hal.h"

namespace {

// The device-id bits that name the family; the low five bits are the SKU.
constexpr UINT16 kFamilyMask = 0xFFE0;
constexpr UINT16 kFamilyH = 0xA300;
constexpr UINT16 kFamilyLp = 0x9D80;
constexpr UINT8 kNotRead = 0xFF;

constinit UINT8 mPchSeries = kNotRead;
constinit UINT8 mLpcRevision = kNotRead;

void LoadPchIdentity(void) {
  if (mPchSeries == kNotRead) {
    UINT16 Family = MmioRead16(PciEcamAddress(0, PCH_LPC_DEVICE, PCH_LPC_FUNCTION, PCI_DEVICE_ID)) &
                    kFamilyMask;
    mPchSeries = Family == kFamilyH    ? PCH_SERIES_H
                 : Family == kFamilyLp ? PCH_SERIES_LP
                                       : PCH_SERIES_UNKNOWN;
  }
  if (mLpcRevision == kNotRead)
    mLpcRevision = MmioRead8(PciEcamAddress(0, PCH_LPC_DEVICE, PCH_LPC_FUNCTION, PCI_REVISION_ID));
}

} // namespace

UINT8 GetPchSeries(void) {
  LoadPchIdentity();
  return mPchSeries;
}

UINT8 GetLpcRevision(void) {
  LoadPchIdentity();
  return mLpcRevision;
}
