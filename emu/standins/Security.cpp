// The security and security2 architectural protocols: the platform's
// verdict on an image before the core loads it. This board trusts every
// image unless a test or the board sets another verdict (for one file of
// a firmware volume, say); every call is recorded.
#include <cstring>

#include "emu/standins/Internal.h"
#include "lib/support/DevicePath.h"

namespace emu::standins {

namespace {

// The verdict for the last firmware-file node of the path, when one is
// set for that file. The path comes from the core; it is walked only as
// far as it is well formed.
const FileVerdict *VerdictFor(const std::vector<FileVerdict> &Verdicts,
                              const EFI_DEVICE_PATH_PROTOCOL *File) {
  if (Verdicts.empty() || !IsDevicePathValid(File, 0))
    return nullptr;
  const FileVerdict *Found = nullptr;
  for (const EFI_DEVICE_PATH_PROTOCOL *Node = File; !IsDevicePathEnd(Node);
       Node = NextDevicePathNode(Node)) {
    if (DevicePathType(Node) != MEDIA_DEVICE_PATH ||
        DevicePathSubType(Node) != MEDIA_PIWG_FW_FILE_DP ||
        DevicePathNodeLength(Node) < sizeof(MEDIA_FW_VOL_FILEPATH_DEVICE_PATH))
      continue;
    EFI_GUID Name;
    memcpy(&Name, (const uint8_t *)Node + sizeof(EFI_DEVICE_PATH_PROTOCOL), sizeof Name);
    Found = nullptr;
    for (const FileVerdict &V : Verdicts)
      if (memcmp(&V.File, &Name, sizeof Name) == 0)
        Found = &V;
  }
  return Found;
}

EFI_STATUS EFIAPI SecurityFileAuthenticationState(const EFI_SECURITY_ARCH_PROTOCOL *,
                                                  UINT32 AuthenticationStatus,
                                                  const EFI_DEVICE_PATH_PROTOCOL *File) {
  SecurityStandIn &S = StandIns().Security;
  SecurityCall Call{AuthenticationStatus, File, nullptr, 0, false};
  S.Calls.push_back(Call);
  if (S.Callback)
    return S.Callback(Call);
  const FileVerdict *Verdict = VerdictFor(S.FileVerdicts, File);
  return Verdict != nullptr ? Verdict->Status : S.Result;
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
