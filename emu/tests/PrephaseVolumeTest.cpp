// The earlier-phase stand-in's firmware volumes: each copied into pages of
// its own, aligned as its header asks, read-only as flash is, and reported
// by a firmware-volume HOB of the long form.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "emu/board/BoardDevices.h"
#include "emu/machine/Machine.h"
#include "emu/prephase/Prephase.h"
#include "tests/support/TempFolder.h"
#include "tools/fvbuild/FvBuild.h"

namespace {

EFIAPI void StopAtEntry(void *) {
  emu::Machine::Current().EndRun(emu::Outcome::BdsReport, 0, "entry reached");
}

// The host's protection of the page at Address ("r--p", "rwxp", ...).
std::string Protection(uint64_t Address) {
  std::ifstream Maps("/proc/self/maps");
  std::string Line;
  while (std::getline(Maps, Line)) {
    unsigned long long From, To;
    char Mode[5] = {};
    if (std::sscanf(Line.c_str(), "%llx-%llx %4s", &From, &To, Mode) == 3 && Address >= From &&
        Address < To)
      return Mode;
  }
  return "";
}

TEST(PrephaseVolumeTest, VolumesLieAlignedReadOnlyAndReportedInLongHobs) {
  // One volume that asks for 64 KiB, one whose alignment is only a hint.
  fvbuild::Volume Aligned, Weak;
  Aligned.AlignmentExponent = 16;
  Weak.AlignmentExponent = 20;
  Weak.WeakAlignment = true;
  for (fvbuild::Volume *V : {&Aligned, &Weak}) {
    fvbuild::File &F = V->Files.emplace_back();
    F.Type = EFI_FV_FILETYPE_RAW;
    F.Raw = fvbuild::Bytes(5000, 0x3C);
  }
  std::vector<fvbuild::Bytes> Images(2);
  std::string Error;
  ASSERT_TRUE(fvbuild::BuildVolume(Aligned, &Images[0], &Error)) << Error;
  ASSERT_TRUE(fvbuild::BuildVolume(Weak, &Images[1], &Error)) << Error;
  emu::Board B;
  B.FirmwareVolumes = {fwtest::WriteTempFile("prephase-volume", Images[0]),
                       fwtest::WriteTempFile("prephase-volume", Images[1])};
  emu::Machine &M = emu::Machine::Create(B.TscHz);
  emu::InstallBoardDevices(M, B);
  emu::HandOff H;
  ASSERT_EQ(emu::BootBoard(M, B, StopAtEntry, &H).Kind, emu::Outcome::BdsReport);
  for (const std::string &Path : B.FirmwareVolumes)
    unlink(Path.c_str());

  std::vector<EFI_HOB_FIRMWARE_VOLUME_EX> Volumes;
  std::vector<std::pair<uint64_t, uint64_t>> Allocations;
  for (auto *Hob = (const EFI_HOB_GENERIC_HEADER *)H.HobList;
       Hob->HobType != EFI_HOB_TYPE_END_OF_HOB_LIST;
       Hob = (const EFI_HOB_GENERIC_HEADER *)((const uint8_t *)Hob + Hob->HobLength)) {
    if (Hob->HobType == EFI_HOB_TYPE_FV) {
      ASSERT_EQ(Hob->HobLength, sizeof(EFI_HOB_FIRMWARE_VOLUME_EX));
      Volumes.push_back(*(const EFI_HOB_FIRMWARE_VOLUME_EX *)Hob);
    } else if (Hob->HobType == EFI_HOB_TYPE_MEMORY_ALLOCATION) {
      auto *A = (const EFI_HOB_MEMORY_ALLOCATION *)Hob;
      Allocations.push_back(
          {A->AllocDescriptor.MemoryBaseAddress, A->AllocDescriptor.MemoryLength});
    }
  }
  ASSERT_EQ(Volumes.size(), 2u);
  EXPECT_EQ(Volumes[0].BaseAddress % 0x10000, 0u);
  EXPECT_EQ(Volumes[1].BaseAddress % 0x1000, 0u);
  for (size_t I = 0; I < 2; ++I) {
    const EFI_HOB_FIRMWARE_VOLUME_EX &V = Volumes[I];
    EXPECT_EQ(V.Length, Images[I].size());
    EXPECT_EQ(V.AlternateAddress, 0u);
    EXPECT_EQ(V.FvHobFlags, 0u);
    EXPECT_EQ(std::memcmp((const void *)V.BaseAddress, Images[I].data(), Images[I].size()), 0);
    // Its pages are the earlier phase's, and flash to the firmware.
    bool Allocated = false;
    for (auto [Base, Length] : Allocations)
      Allocated |= V.BaseAddress >= Base && V.BaseAddress + V.Length <= Base + Length;
    EXPECT_TRUE(Allocated) << I;
    EXPECT_EQ(Protection(V.BaseAddress), "r--p") << I;
    EXPECT_EQ(Protection(V.BaseAddress + V.Length - 1), "r--p") << I;
  }
}

} // namespace
