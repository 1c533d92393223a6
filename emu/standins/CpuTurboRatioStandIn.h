// The CPU turbo-ratio stand-in: CpuTurboRatioProtocol with the board's
// minimum and maximum ratio, logging every SetRatio call. It is installed
// with the SMBIOS stand-in, as one group (PlatformPolicyStandIns.h).
//
//   ConfigureCpuTurboRatio(8, 40);
//   ... ReadyToBoot ...
//   EXPECT_EQ(CpuTurboRatio().Calls.back().Ratio, 40);
#pragma once
#include <cstdint>
#include <vector>

#include "CpuTurboRatio.h"
#include "uefi/UefiServices.h"

namespace emu::standins {

struct SetRatioCall {
  uint64_t Selector;
  uint8_t Ratio;
};

struct CpuTurboRatioStandIn {
  CPU_TURBO_RATIO_PROTOCOL Protocol;
  std::vector<SetRatioCall> Calls;
  uint8_t Ratio = 0; // the last ratio set; 0: no limit
};

CpuTurboRatioStandIn &CpuTurboRatio();

// The limits the protocol reports.
void ConfigureCpuTurboRatio(uint8_t Minimum, uint8_t Maximum);

} // namespace emu::standins
