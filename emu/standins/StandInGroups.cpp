// The stand-in groups a boot dispatches: the table of StandInGroups.def
// and the entries of the groups that start several stand-ins.
#include "emu/standins/AcpiTables.h"
#include "emu/standins/ChipsetStandIns.h"
#include "emu/standins/Console.h"
#include "emu/standins/HostFiles.h"
#include "emu/standins/EmmcStandIn.h"
#include "emu/standins/ImageServices.h"
#include "emu/standins/PciBus.h"
#include "emu/standins/PlatformBootStandIns.h"
#include "emu/standins/PlatformDataStandIn.h"
#include "emu/standins/PlatformPolicyStandIns.h"
#include "emu/standins/RecoveryStandIns.h"
#include "emu/standins/SmcIoStandIn.h"
#include "emu/standins/StandIns.h"

namespace emu::standins {

namespace {

// Starts each member in order, going on past a failing one; the first
// error is the group's status.
template <size_t N>
EFI_STATUS StartMembers(const EFI_IMAGE_ENTRY_POINT (&Members)[N], EFI_HANDLE ImageHandle,
                        EFI_SYSTEM_TABLE *SystemTable) {
  // First keeps the first non-success status. Later failures are not reported, but their members
  // still run: with results SUCCESS, NOT_READY, DEVICE_ERROR, the group returns NOT_READY.
  EFI_STATUS First = EFI_SUCCESS;
  for (EFI_IMAGE_ENTRY_POINT Member : Members) {
    EFI_STATUS Status = Member(ImageHandle, SystemTable);
    if (Status != EFI_SUCCESS && First == EFI_SUCCESS)
      First = Status;
  }
  return First;
}

// Throwing inside a constant evaluation stops it, so a bad digit in a table GUID makes the build
// fail instead of giving a wrong value.
constexpr int HexDigit(char C) {
  return C >= '0' && C <= '9'   ? C - '0'
         : C >= 'a' && C <= 'f' ? C - 'a' + 10
         : C >= 'A' && C <= 'F' ? C - 'A' + 10
                                : throw "not a hexadecimal digit";
}
constexpr uint64_t Hex(const char *Text, int Digits) {
  uint64_t Value = 0;
  for (int I = 0; I < Digits; ++I)
    Value = Value << 4 | (uint64_t)HexDigit(Text[I]);
  return Value;
}
// "8-4-4-4-12" as the table writes it, read at compile time (a malformed
// GUID does not compile).
constexpr EFI_GUID GuidFromText(const char (&Text)[37]) {
  // The array parameter fixes the length at 36 characters plus the terminator. Only the four dash
  // positions are checked here; the other characters are checked as digits.
  if (Text[8] != '-' || Text[13] != '-' || Text[18] != '-' || Text[23] != '-')
    throw "not a GUID";
  // Data1 is read from characters 0–7, Data2 from 9–12 and Data3 from 14–17. The eight bytes come
  // from 19–22 and 24–35, two characters each, skipping the dash at 23.
  return {(uint32_t)Hex(Text, 8),
          (uint16_t)Hex(Text + 9, 4),
          (uint16_t)Hex(Text + 14, 4),
          {(uint8_t)Hex(Text + 19, 2), (uint8_t)Hex(Text + 21, 2), (uint8_t)Hex(Text + 24, 2),
           (uint8_t)Hex(Text + 26, 2), (uint8_t)Hex(Text + 28, 2), (uint8_t)Hex(Text + 30, 2),
           (uint8_t)Hex(Text + 32, 2), (uint8_t)Hex(Text + 34, 2)}};
}

} // namespace

EFI_STATUS EFIAPI StartArchitecturalGroup(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  // The array order is the start order, so runtime, which fills the CRC slot, comes first.
  static const EFI_IMAGE_ENTRY_POINT Members[] = {
      InstallRuntimeStandIn,  InstallMetronomeStandIn, InstallTimerStandIn,
      InstallWatchdogStandIn, InstallResetStandIn,     InstallRealTimeClockStandIn,
      InstallVariableStandIn, InstallCapsuleStandIn,   InstallMonotonicCounterStandIn,
      InstallSecurityStandIn};
  return StartMembers(Members, ImageHandle, SystemTable);
}

EFI_STATUS EFIAPI StartCryptoGroup(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  static const EFI_IMAGE_ENTRY_POINT Members[] = {InstallHashStandIn, InstallRsaVerifyStandIn,
                                                  InstallKeyStoreStandIn};
  EFI_STATUS Status = StartMembers(Members, ImageHandle, SystemTable);
  // A board without a disk has none to install.
  if (BoardFileSystem() != nullptr) {
    // The disk's status counts only when all three crypto members succeeded. Otherwise the earlier
    // error is kept.
    EFI_STATUS Disk = InstallBoardFileSystemStandIn(ImageHandle, SystemTable);
    if (Status == EFI_SUCCESS)
      Status = Disk;
  }
  return Status;
}

// Each STAND_IN_GROUP row of the .def expands to one initializer. Each row's GUID text is checked
// and converted at compile time.
constexpr StandInGroup kStandInGroups[] = {
#define STAND_IN_GROUP(Name, File, Entry, Depex, Packing)                                          \
  {#Name, GuidFromText(File), Entry, Depex, Packing},
#include "emu/standins/StandInGroups.def"
#undef STAND_IN_GROUP
};
// The count is derived from the array, so it follows the .def with no edit here.
constexpr size_t kStandInGroupCount = sizeof kStandInGroups / sizeof kStandInGroups[0];

EFI_STATUS EFIAPI InstallAllStandIns(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  EFI_STATUS First = EFI_SUCCESS;
  // Groups start in table order, with the same first-error rule as StartMembers, so a failing
  // group does not stop the later ones.
  for (const StandInGroup &G : kStandInGroups) {
    EFI_STATUS Status = G.Entry(ImageHandle, SystemTable);
    if (Status != EFI_SUCCESS && First == EFI_SUCCESS)
      First = Status;
  }
  return First;
}

} // namespace emu::standins
