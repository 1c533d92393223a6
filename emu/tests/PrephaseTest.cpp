// The earlier-phase stand-in: the hand-off it builds and the entry on the
// RAM stack.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <vector>

#include "DiagRecord.h"
#include "emu/board/BoardDevices.h"
#include "emu/machine/Machine.h"
#include "emu/prephase/Prephase.h"
#include "tests/support/TempFolder.h"

namespace {

// Records what TestEntry saw when the boot reached it.
struct EntrySeen {
  void *HobList = nullptr;
  uint64_t Rsp = 0;
  // It starts as all ones, so a test whose entry never ran cannot pass the check that RBP was
  // zero.
  uint64_t CallerRbp = ~0ULL; // RBP at the entry, as its frame saved it
};
// This is global because the entry is a bare function pointer with no context. Tests read it only
// after their own Boot.
EntrySeen gEntry;

// __builtin_frame_address(0) is this function's frame, and the quadword stored there is the RBP
// its prologue saved, which is the RBP the entry was given. Ending the run with code 7 lets the
// tests see that the entry was reached.
EFIAPI void TestEntry(void *HobList) {
  gEntry.HobList = HobList;
  gEntry.Rsp = (uint64_t)__builtin_frame_address(0);
  gEntry.CallerRbp = *(const uint64_t *)__builtin_frame_address(0);
  emu::Machine::Current().EndRun(emu::Outcome::BdsReport, 7, "test entry reached");
}

// Matched against memory-allocation HOB names, to pick out the core module's allocation and the
// stack's.
const EFI_GUID kModuleGuid = {
    0xf8e21975, 0x0899, 0x4f58, {0xa4, 0xbe, 0x55, 0x25, 0xa9, 0xc6, 0xd7, 0x7a}};
const EFI_GUID kStackGuid = {
    0x4ed4bf27, 0x4092, 0x42e9, {0x80, 0x7d, 0x52, 0x7b, 0x1d, 0x00, 0xc9, 0xbd}};
const EFI_GUID kMachineGuid = HAL_MACHINE_TABLE_HOB_GUID;
const EFI_GUID kDiagGuid = DIAG_RECORD_HOB_GUID;

bool SameGuid(const EFI_GUID &A, const EFI_GUID &B) {
  return memcmp(&A, &B, sizeof A) == 0;
}

class PrephaseTest : public ::testing::Test {
protected:
  // Creates a machine with the board's TSC rate, installs the board's devices, then boots with
  // TestEntry as the core's entry point and fills H. Tests change B before calling it.
  emu::RunResult Boot() {
    emu::Machine &M = emu::Machine::Create(B.TscHz);
    emu::InstallBoardDevices(M, B);
    return emu::BootBoard(M, B, TestEntry, &H);
  }
  emu::Board B;
  emu::HandOff H;
};

TEST_F(PrephaseTest, EntersWithRbpZeroAndAGdtWhoseHostSelectorsHaveBaseZero) {
  ASSERT_EQ(Boot().Kind, emu::Outcome::BdsReport);
  EXPECT_EQ(gEntry.CallerRbp, 0u); // a frame walk from the core ends at its entry
  IA32_DESCRIPTOR Gdtr = emu::Machine::Current().Cpu().Gdtr;
  uint64_t GdtBase = Gdtr.Base; // (the descriptor is packed)
  // Read by value (the unary plus), because the descriptor is packed. A limit of 0x47 gives 0x48
  // bytes, which is nine 8-byte descriptors.
  EXPECT_EQ(+Gdtr.Limit, 0x47);
  EXPECT_GE(GdtBase, B.RamBase);
  EXPECT_LT(GdtBase, B.RamBase + B.RamSize);
  const uint8_t *Gdt = (const uint8_t *)GdtBase;
  // A selector's base, the selector taken as a byte offset: 0 for the
  // selectors the exception bridge saves (the host's CS and SS) and for
  // the IDT's code selector and the entry's data selector.
  for (uint16_t Selector : {0x33, 0x2B, 0x38, 0x18}) {
    SCOPED_TRACE(Selector);
    const uint8_t *D = Gdt + Selector;
    // In an x86 segment descriptor the 32-bit base sits in bytes 2 to 4 and byte 7.
    EXPECT_EQ(D[2] | D[3] << 8 | D[4] << 16 | D[7] << 24, 0);
  }
  // 0x9A is the access byte of a present, ring-0, readable code segment.
  EXPECT_EQ(Gdt[0x38 + 5], 0x9A); // present 64-bit code
  // Bit 0x20 of byte 6 is the long-mode bit.
  EXPECT_EQ(Gdt[0x38 + 6] & 0x20, 0x20);
  // The megabyte below RAM reads as zeros, as a backtrace's scan finds it.
  EXPECT_EQ(*(const volatile uint64_t *)(B.RamBase - 8), 0u);
  EXPECT_EQ(*(const volatile uint64_t *)(B.RamBase - (1 << 20)), 0u);
}

TEST_F(PrephaseTest, EntersOnTheRamStackWithTheHobList) {
  emu::RunResult R = Boot();
  EXPECT_EQ(R.Kind, emu::Outcome::BdsReport) << R.Message;
  EXPECT_EQ(R.Code, 7);
  // The HOB list arrives as the entry's only argument.
  EXPECT_EQ(gEntry.HobList, H.HobList);
  EXPECT_GE(gEntry.Rsp, H.StackBase);
  // The entry's frame lies inside the hand-off stack and below its top quadword.
  EXPECT_LT(gEntry.Rsp, H.StackTop - 8); // the top quadword stays free
}

TEST_F(PrephaseTest, HobListDescribesTheBoard) {
  // A small volume file, to be placed in memory with its HOB.
  std::vector<uint8_t> Volume(5000);
  // Each byte is I * 7 mod 256, so the bytes vary and the later comparison would catch a shifted
  // or partial copy.
  for (size_t I = 0; I < Volume.size(); ++I)
    Volume[I] = (uint8_t)(I * 7);
  std::string Path = fwtest::WriteTempFile("prephase-fv", Volume);
  B.FirmwareVolumes = {Path};
  B.DiagStubFlags = 0x10;
  B.DiagDebugFeatureFlags = 0x400;
  B.DevelopmentRom = true;
  ASSERT_EQ(Boot().Kind, emu::Outcome::BdsReport);
  // The file is deleted right after boot. The HOB check below compares against the in-memory
  // vector, which shows the volume was copied into RAM.
  unlink(Path.c_str());

  // The list starts with the PHIT, which bounds memory for the checks that follow.
  auto *Phit = (EFI_HOB_HANDOFF_INFO_TABLE *)H.HobList;
  ASSERT_EQ(Phit->Header.HobType, EFI_HOB_TYPE_HANDOFF);
  EXPECT_EQ(Phit->EfiMemoryTop, B.RamBase + B.RamSize);
  EXPECT_LE(Phit->EfiFreeMemoryBottom, Phit->EfiFreeMemoryTop);

  bool SawStack = false, SawModule = false, SawMachine = false, SawDiag = false, SawFv = false,
       SawRam = false;
  int Cpu = 0;
  for (auto *Hob = (EFI_HOB_GENERIC_HEADER *)Phit; Hob->HobType != EFI_HOB_TYPE_END_OF_HOB_LIST;
       Hob = (EFI_HOB_GENERIC_HEADER *)((uint8_t *)Hob + Hob->HobLength)) {
    // A length below the header size could stop the walk from advancing. HOB lengths must also be
    // multiples of 8.
    ASSERT_GE(Hob->HobLength, sizeof *Hob);
    ASSERT_EQ(Hob->HobLength % 8, 0u);
    if (Hob->HobType == EFI_HOB_TYPE_MEMORY_ALLOCATION) {
      auto *A = (EFI_HOB_MEMORY_ALLOCATION *)Hob;
      uint64_t Base = A->AllocDescriptor.MemoryBaseAddress;
      uint64_t Len = A->AllocDescriptor.MemoryLength;
      if (SameGuid(A->AllocDescriptor.Name, kModuleGuid)) {
        auto *Mod = (EFI_HOB_MEMORY_ALLOCATION_MODULE *)Hob;
        EXPECT_EQ(Mod->EntryPoint, (uint64_t)TestEntry);
        EXPECT_TRUE(SameGuid(Mod->ModuleName, emu::kDxeCoreFileGuid));
        EXPECT_LE(Base, (uint64_t)TestEntry);
        EXPECT_GT(Base + Len, (uint64_t)TestEntry);
        SawModule = true;
        // The core is native code, so its allocation is exempt from the PHIT range checks below.
        continue; // the native core lies outside RAM
      }
      // Every other allocation lies in the PHIT's allocated area.
      EXPECT_GE(Base, Phit->EfiFreeMemoryTop);
      EXPECT_LE(Base + Len, Phit->EfiMemoryTop);
      if (SameGuid(A->AllocDescriptor.Name, kStackGuid)) {
        EXPECT_EQ(Base, H.StackBase);
        SawStack = true;
      }
    } else if (Hob->HobType == EFI_HOB_TYPE_GUID_EXTENSION) {
      auto *G = (EFI_HOB_GUID_TYPE *)Hob;
      if (SameGuid(G->Name, kMachineGuid)) {
        // The machine HOB carries a 64-bit pointer to the HAL table.
        EXPECT_EQ(*(uint64_t *)(G + 1), (uint64_t)emu::Machine::Current().HalTable());
        SawMachine = true;
      } else if (SameGuid(G->Name, kDiagGuid)) {
        // The diagnostics HOB carries a 32-bit address, and the record is read through it, so the
        // record has to lie below 4 GiB.
        uint32_t Address = *(uint32_t *)(G + 1);
        EXPECT_EQ(Address, H.EarlyDiagRecord);
        auto *Rec = (DIAG_RECORD *)(uint64_t)Address;
        EXPECT_EQ(+Rec->Signature, DIAG_RECORD_SIGNATURE);
        EXPECT_EQ(+Rec->Version, (uint32_t)DIAG_RECORD_VERSION);
        EXPECT_EQ(+Rec->StubFlags, 0x10u);
        EXPECT_EQ(+Rec->DebugFeatureFlags, 0x400u);
        EXPECT_EQ(+Rec->DevelopmentRom, 1); // as the flash marker says
        // The boot log's write index must lie inside the early ring.
        EXPECT_LT(+Rec->BootLogWriteIndex, (uint32_t)DIAG_EARLY_RING_SIZE);
        SawDiag = true;
      }
    } else if (Hob->HobType == EFI_HOB_TYPE_FV) {
      auto *F = (EFI_HOB_FIRMWARE_VOLUME_EX *)Hob;
      // The length must be that of the long form of the firmware-volume HOB.
      EXPECT_EQ(Hob->HobLength, sizeof(EFI_HOB_FIRMWARE_VOLUME_EX));
      ASSERT_EQ(F->Length, Volume.size());
      EXPECT_EQ(memcmp((void *)F->BaseAddress, Volume.data(), Volume.size()), 0);
      SawFv = true;
    } else if (Hob->HobType == EFI_HOB_TYPE_CPU) {
      EXPECT_EQ(((EFI_HOB_CPU *)Hob)->SizeOfMemorySpace, 39);
      ++Cpu;
    } else if (Hob->HobType == EFI_HOB_TYPE_RESOURCE_DESCRIPTOR) {
      auto *Res = (EFI_HOB_RESOURCE_DESCRIPTOR *)Hob;
      if (Res->ResourceType == EFI_RESOURCE_SYSTEM_MEMORY) {
        EXPECT_EQ(Res->PhysicalStart, B.RamBase);
        EXPECT_EQ(Res->ResourceLength, B.RamSize);
        EXPECT_EQ(Res->ResourceAttribute & 7, 7u); // present, initialised, tested
        SawRam = true;
      }
    }
  }
  EXPECT_TRUE(SawStack && SawModule && SawMachine && SawDiag && SawFv && SawRam);
  // There must be exactly one CPU HOB.
  EXPECT_EQ(Cpu, 1);
}

TEST_F(PrephaseTest, NoDiagnosticsRecordWhenTheBoardHandsNoneOver) {
  B.DiagHandOver = false;
  ASSERT_EQ(Boot().Kind, emu::Outcome::BdsReport);
  // With no hand-over, the hand-off records no diagnostics address.
  EXPECT_EQ(H.EarlyDiagRecord, 0u);
}

TEST_F(PrephaseTest, TakenRamRangeIsAConfigurationErrorNamingIt) {
  // One read-only page is mapped at the board's RAM base before boot, so placing the RAM must
  // fail.
  void *P =
      mmap((void *)B.RamBase, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
  ASSERT_EQ((uint64_t)P, B.RamBase);
  emu::RunResult R = Boot();
  EXPECT_EQ(R.Kind, emu::Outcome::Config);
  // rfind with position 0 matches only at the start: the message must begin with the board's name,
  // its RAM range and the page already taken.
  EXPECT_EQ(R.Message.rfind("default board: RAM 0x50000000-0x6fffffff overlaps memory the "
                            "program already uses at 0x50000000-0x50000fff (anonymous memory)",
                            0),
            0u)
      << R.Message;
}

// Volumes are checked by what they are and their sizes before any is read;
// nothing of a refused set reaches RAM, and no empty volume is handed over.
TEST_F(PrephaseTest, BadVolumesAreConfigurationErrorsNamingThem) {
  fwtest::TempFolder Scratch("emu-volumes");
  const std::string &Folder = Scratch.Folder();
  std::string Empty = Scratch.Path("empty.fv");
  std::string Big = Scratch.Path("big.fv");
  std::string Small = Scratch.Path("small.fv");
  std::ofstream(Empty).close();
  std::ofstream(Small) << "volume";
  std::ofstream(Big).close();
  // The file is 300 MiB, over the 239 MiB limit.
  ASSERT_EQ(truncate(Big.c_str(), 300 << 20), 0); // sparse: takes no disk space
  struct Case {
    std::vector<std::string> Volumes;
    std::string Expected;
  };
  // Small comes before Empty, so a good first volume still fails the set and the error names the
  // second.
  const Case Cases[] = {
      {{"/nonexistent/volume.fv"},
       "default board: cannot read firmware volume '/nonexistent/volume.fv': No such file"},
      {{Small, Empty}, "default board: firmware volume '" + Empty + "' is empty"},
      {{Folder}, "default board: firmware volume '" + Folder + "' is a directory"},
      {{Big},
       "default board: firmware volume '" + Big +
           "' is 300 MiB; a firmware volume may "
           "have at most 239 MiB"},
  };
  // One machine serves every case, because each case only checks or builds the hand-off and never
  // boots.
  emu::Machine &M = emu::Machine::Create(B.TscHz);
  emu::InstallBoardDevices(M, B);
  for (const Case &C : Cases) {
    B.FirmwareVolumes = C.Volumes;
    std::string Error;
    EXPECT_FALSE(emu::CheckBoardHandOff(B, &Error));
    EXPECT_EQ(Error.rfind(C.Expected, 0), 0u) << Error;
    emu::HandOff Out;
    // The build fails with the same leading message as the check, and it does so before any volume
    // reaches RAM.
    EXPECT_FALSE(emu::BuildBoardHandOff(M, B, nullptr, &Out, &Error));
    EXPECT_EQ(Error.rfind(C.Expected, 0), 0u) << Error;
  }
}

} // namespace
