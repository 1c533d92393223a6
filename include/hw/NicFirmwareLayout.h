// The firmware the network driver carries for a flashless controller: two
// sections for the controller's processor and two for its PHY, where each
// lands in the controller's address space, and the windows of that space
// that accept an upload. The sections are opaque data to the driver; on
// this board they are generated at build time from a fixed seed per
// section, and the simulated controller checks every uploaded dword
// against the same generator. So this header is shared by the driver, the
// build-time generator and the controller model.
//
//   const NIC_FIRMWARE_SECTION &B = kNicFirmwareSections[NicFirmwareControllerB];
//   UINT32 Expected = NicFirmwareDword(NicFirmwareControllerB, 7);  // the 8th dword of B
#pragma once
#include "uefi/UefiBaseType.h"

typedef enum : UINT32 {
  NicFirmwareControllerA = 0,
  NicFirmwareControllerB,
  NicFirmwarePhy1,
  NicFirmwarePhy2,
  NicFirmwareSectionCount
} NIC_FIRMWARE_SECTION_ID;

typedef struct {
  const char *Name;     // for reports and test messages
  UINT32 DeviceAddress; // where the section's first byte belongs
  UINT32 Size;          // bytes; a multiple of 4
  UINT64 Seed;          // of the generator
} NIC_FIRMWARE_SECTION;

inline constexpr NIC_FIRMWARE_SECTION kNicFirmwareSections[NicFirmwareSectionCount] = {
    {"controller A", 0x1FB00000, 79'224, 0x6A09E667F3BCC908ULL},
    {"controller B", 0x1FC00000, 131'472, 0xBB67AE8584CAA73BULL},
    {"PHY 1", 0x40000000, 198'064, 0x3C6EF372FE94F82BULL},
    {"PHY 2", 0x3FFE0000, 86'960, 0xA54FF53A5F1D36F1ULL},
};
static_assert(kNicFirmwareSections[NicFirmwarePhy1].Size == 49'516 * 4);
static_assert(kNicFirmwareSections[NicFirmwarePhy2].Size == 21'740 * 4);

// The controller accepts its own firmware only in these two windows of its
// address space, [Start, End); a section is uploaded where it overlaps the
// first window it overlaps at all.
typedef struct {
  UINT32 Start;
  UINT32 End;
} NIC_UPLOAD_WINDOW;

inline constexpr NIC_UPLOAD_WINDOW kNicUploadWindows[2] = {
    {0x1FB0FC00, 0x1FB60000},
    {0x1FC04000, 0x1FC40000},
};

// Clips [Start, End) to the first upload window it overlaps: FALSE when it
// overlaps none. 64-bit bounds, so that an end past 4 GiB cannot wrap.
constexpr BOOLEAN NicClipToUploadWindow(UINT64 Start, UINT64 End, UINT64 *From, UINT64 *To) {
  for (const NIC_UPLOAD_WINDOW &Window : kNicUploadWindows) {
    if (End <= Window.Start || Start >= Window.End)
      continue;
    *From = Start > Window.Start ? Start : Window.Start;
    *To = End < Window.End ? End : Window.End;
    return TRUE;
  }
  return FALSE;
}

// The generator: dword Index of a section, a counter-based mix of the
// section's seed (splitmix64), so that any dword can be computed alone.
constexpr UINT32 NicFirmwareDword(NIC_FIRMWARE_SECTION_ID Section, UINT32 Index) {
  UINT64 Z = kNicFirmwareSections[Section].Seed + (UINT64)(Index + 1ULL) * 0x9E3779B97F4A7C15ULL;
  Z = (Z ^ (Z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  Z = (Z ^ (Z >> 27)) * 0x94D049BB133111EBULL;
  Z ^= Z >> 31;
  return (UINT32)(Z >> 32);
}

// The section that holds DeviceAddress among First..Last, or
// NicFirmwareSectionCount when none does.
constexpr NIC_FIRMWARE_SECTION_ID NicFirmwareSectionAt(UINT32 DeviceAddress,
                                                       NIC_FIRMWARE_SECTION_ID First,
                                                       NIC_FIRMWARE_SECTION_ID Last) {
  for (UINT32 S = First; S <= Last; ++S) {
    const NIC_FIRMWARE_SECTION &Info = kNicFirmwareSections[S];
    if (DeviceAddress >= Info.DeviceAddress && DeviceAddress - Info.DeviceAddress < Info.Size)
      return (NIC_FIRMWARE_SECTION_ID)S;
  }
  return NicFirmwareSectionCount;
}
