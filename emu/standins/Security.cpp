// The security and security2 architectural protocols: the platform's
// verdict on an image before the core loads it. This board trusts every
// image unless a test sets another verdict; every call is recorded.
#include "emu/standins/Internal.h"

namespace emu::standins {

namespace {

EFI_STATUS EFIAPI SecurityFileAuthenticationState(const EFI_SECURITY_ARCH_PROTOCOL *,
                                                  UINT32 AuthenticationStatus,
                                                  const EFI_DEVICE_PATH_PROTOCOL *File) {
  SecurityStandIn &S = StandIns().Security;
  SecurityCall Call{AuthenticationStatus, File, nullptr, 0, false};
  S.Calls.push_back(Call);
  return S.Callback ? S.Callback(Call) : S.Result;
}

EFI_STATUS EFIAPI Security2FileAuthentication(const EFI_SECURITY2_ARCH_PROTOCOL *,
                                              const EFI_DEVICE_PATH_PROTOCOL *File,
                                              VOID *FileBuffer, UINTN FileSize,
                                              BOOLEAN BootPolicy) {
  SecurityStandIn &S = StandIns().Security;
  SecurityCall Call{0, File, FileBuffer, FileSize, BootPolicy != FALSE};
  S.Calls2.push_back(Call);
  return S.Callback2 ? S.Callback2(Call) : S.Result2;
}

} // namespace

namespace internal {

void InitSecurity(SecurityStandIn &S) {
  S.Protocol = {SecurityFileAuthenticationState};
  S.Protocol2 = {Security2FileAuthentication};
}

} // namespace internal

} // namespace emu::standins
