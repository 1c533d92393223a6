// The CPU turbo-ratio stand-in.
#include "emu/standins/CpuTurboRatioStandIn.h"

#include "emu/board/Board.h"

namespace emu::standins {

namespace {

EFI_STATUS EFIAPI SetRatio(UINTN Selector, UINT8 Ratio) {
  CpuTurboRatioStandIn &T = CpuTurboRatio();
  T.Calls.push_back({Selector, Ratio});
  T.Ratio = Ratio;
  return EFI_SUCCESS;
}

} // namespace

CpuTurboRatioStandIn &CpuTurboRatio() {
  // Never destroyed: a run that ends by EndRun or exit may be inside a member.
  static CpuTurboRatioStandIn *State = [] {
    auto *T = new CpuTurboRatioStandIn;
    T->Protocol = {};
    T->Protocol.SetRatio = SetRatio;
    T->Protocol.MinimumRatio = Board{}.CpuTurboMinRatio;
    T->Protocol.MaximumRatio = Board{}.CpuTurboMaxRatio;
    return T;
  }();
  return *State;
}

void ConfigureCpuTurboRatio(uint8_t Minimum, uint8_t Maximum) {
  CpuTurboRatio().Protocol.MinimumRatio = Minimum;
  CpuTurboRatio().Protocol.MaximumRatio = Maximum;
}

} // namespace emu::standins
