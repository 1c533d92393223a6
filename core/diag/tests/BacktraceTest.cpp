// The frame-pointer backtrace over frames and images laid out in test RAM:
// how each kind of image and CodeView record is described, headers that
// are not to be trusted, segment bases, the 40-line cut, and frames in the
// core's own code.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "core/diag/tests/DiagTestSupport.h"
#include "core/diag/tests/ImageFixtures.h"

namespace {

using namespace diagtest;
using imagefix::Record;

constexpr uint64_t kFrames = 0x50100000;

std::string Hex8(uint64_t V) {
  char Text[32];
  snprintf(Text, sizeof Text, "0x%08llx", (unsigned long long)V);
  return Text;
}

class BacktraceTest : public ::testing::Test {
protected:
  void SetUp() override { ASSERT_EQ(Board.Start().Kind, kReturned); }

  // The backtrace of a saved context with these RIP and RBP, on the
  // board's GDT with the host's selectors, as the bridge saves them.
  std::string Trace(uint64_t Rip, uint64_t Rbp, uint64_t Cs = 0x33, uint64_t GdtBase = 0) {
    EFI_SYSTEM_CONTEXT_X64 Context = {};
    IA32_DESCRIPTOR Gdtr = emu::Machine::Current().Cpu().Gdtr;
    Context.Rip = Rip;
    Context.Rbp = Rbp;
    Context.Cs = Cs;
    Context.Ss = 0x2B;
    Context.Gdtr[0] = Gdtr.Limit;
    Context.Gdtr[1] = GdtBase != 0 ? GdtBase : Gdtr.Base;
    static DEBUG_STUB_STATE State;
    State.CurrentContext = &Context;
    size_t Before = BootLogText().size();
    PrintBacktrace(&State);
    State.CurrentContext = nullptr;
    return BootLogText().substr(Before);
  }

  DiagBoard Board;
};

TEST_F(BacktraceTest, EachKindOfImageAndRecord) {
  enum class Kind { Pe, Pe32, BadMagic, Te, TeIa32, TeOtherMachine, NotRebased };
  struct Case {
    const char *What;
    Kind Image;
    Record Debug;
    const char *Name;
    // What follows "frame: address " for an address 0x1234 into the image
    // at Base (B and the offset O stand for the base and offset printed).
    std::string Expected;
  } const Cases[] = {
      {"KVXB", Kind::Pe, Record::Kvxb, "a/b/c.efi",
       std::string(imagefix::kUuidText) + "\n    a/b/c.efi B+O\n"},
      {"RSDS", Kind::Pe, Record::Rsds, "a/b/c.dll", "\n    c B+O\n"},
      {"NB10", Kind::Pe, Record::Nb10, "x\\y\\z.v2.pdb", "\n    z.v2 B+O\n"},
      {"RSDS without extension", Kind::Pe, Record::Rsds, "dir.d/name", "\n     B+O\n"},
      {"PE32 with RSDS", Kind::Pe32, Record::Rsds, "p32.dll", "\n    p32 B+O\n"},
      // Without a record the scan goes on below and finds nothing more.
      {"no record", Kind::Pe, Record::None, "", "\n    Unknown B+O\n\n"},
      {"another magic", Kind::BadMagic, Record::Rsds, "x.dll", "\n    Unknown 0x00000000+A\n\n"},
      {"TE, KVXB", Kind::Te, Record::Kvxb, "te.efi",
       std::string(imagefix::kUuidText) + "\n    te.efi T+P\n"},
      {"TE of IA32", Kind::TeIa32, Record::Rsds, "a/t.dll", "\n    t T+P\n"},
      {"TE of another machine", Kind::TeOtherMachine, Record::Rsds, "a/t.dll", "\n"},
      // A header whose ImageBase is not where it sits: nothing is read there.
      {"not rebased", Kind::NotRebased, Record::Rsds, "a/n.dll", "\n    Unknown N+M\n\n"},
  };
  uint64_t Base = 0x50200000;
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.What);
    Base += 0x140000; // no scan of a megabyte reaches the previous image
    uint64_t Stale = 0x140000000ULL;
    switch (C.Image) {
    case Kind::Pe:
    case Kind::NotRebased:
      imagefix::PlacePe(Base, C.Debug, C.Name);
      if (C.Image == Kind::NotRebased)
        imagefix::Put64(Base + 0x80 + 24 + 24, Stale);
      break;
    case Kind::Pe32:
      imagefix::PlacePe(Base, C.Debug, C.Name, 0x10B);
      break;
    case Kind::BadMagic:
      imagefix::PlacePe(Base, C.Debug, C.Name, 0x30B);
      break;
    case Kind::Te:
      imagefix::PlaceTe(Base, C.Debug, C.Name);
      break;
    case Kind::TeIa32:
      imagefix::PlaceTe(Base, C.Debug, C.Name, 0x014C);
      break;
    case Kind::TeOtherMachine:
      imagefix::PlaceTe(Base, C.Debug, C.Name, 0xAA64);
      break;
    }
    uint64_t Address = Base + 0x1234;
    uint64_t Rbp = imagefix::PlaceFrames(kFrames, {0});
    std::string Want = C.Expected;
    auto Replace = [&Want](const std::string &From, const std::string &To) {
      size_t At = Want.find(From);
      if (At != std::string::npos)
        Want.replace(At, From.size(), To);
    };
    uint64_t TeBase = imagefix::TeImageBase(Base);
    Replace("B+O", Hex8(Base) + "+0x1234");
    Replace(
        "T+P", Hex8(TeBase) + "+0x" + [&] {
          char T[16];
          snprintf(T, sizeof T, "%llx", (unsigned long long)(Address - TeBase));
          return std::string(T);
        }());
    Replace(
        "N+M", Hex8(Stale) + "+0x" + [&] {
          char T[16];
          snprintf(T, sizeof T, "%x", (unsigned)(Address - Stale));
          return std::string(T);
        }());
    Replace(
        "+A", "+0x" + [&] {
          char T[16];
          snprintf(T, sizeof T, "%x", (unsigned)Address);
          return std::string(T);
        }());
    EXPECT_EQ(Trace(Address, Rbp), Hex8(kFrames) + ": " + Hex8(Address) + " " + Want);
  }
}

TEST_F(BacktraceTest, WalksTheFramesAndCutsAt40Lines) {
  uint64_t Base = 0x50400000;
  imagefix::PlacePe(Base, Record::Rsds, "drv/Walk.efi");
  // Three frames: each line the frame and the address it returns to.
  uint64_t Rbp = imagefix::PlaceFrames(kFrames, {Base + 0x2000, Base + 0x3000, Base + 0x4000});
  std::string Module = "\n    Walk " + Hex8(Base) + "+0x";
  std::string Want = Hex8(kFrames) + ": " + Hex8(Base + 0x1000) + " " + Module + "1000\n" +
                     Hex8(kFrames + 0x20) + ": " + Hex8(Base + 0x2000) + " " + Module + "2000\n" +
                     Hex8(kFrames + 0x40) + ": " + Hex8(Base + 0x3000) + " " + Module + "3000\n";
  // The last frame's return address (0x4000) has no frame of its own: the
  // walk stops with the frame pointer 0.
  EXPECT_EQ(Trace(Base + 0x1000, Rbp), Want);

  // Fifty frames: forty lines, then "[...]".
  std::vector<uint64_t> Returns(50, Base + 0x5000);
  Rbp = imagefix::PlaceFrames(kFrames, Returns);
  std::string Log = Trace(Base + 0x1000, Rbp);
  size_t Lines = 0;
  for (size_t At = 0; (At = Log.find(Module, At)) != std::string::npos; At += Module.size())
    ++Lines;
  EXPECT_EQ(Lines, 40u);
  EXPECT_EQ(Log.substr(Log.size() - 6), "[...]\n");

  // A return address of 0 ends the walk after its line.
  Rbp = imagefix::PlaceFrames(kFrames, {0, Base + 0x2000});
  EXPECT_EQ(Trace(Base + 0x1000, Rbp),
            Hex8(kFrames) + ": " + Hex8(Base + 0x1000) + " " + Module + "1000\n");
  // RBP 0: nothing at all.
  EXPECT_EQ(Trace(Base + 0x1000, 0), "");

  // A saved frame pointer that does not lead up the stack (below the
  // frame, too far above it, or unaligned) ends the walk after the line.
  const uint64_t BadFrames[] = {kFrames - 0x100, kFrames + (2 << 20), kFrames + 0x23,
                                0xd83b3e29a21487aULL};
  for (uint64_t Bad : BadFrames) {
    SCOPED_TRACE(Bad);
    imagefix::Put64(kFrames, Bad);
    imagefix::Put64(kFrames + 8, Base + 0x2000);
    EXPECT_EQ(Trace(Base + 0x1000, kFrames),
              Hex8(kFrames) + ": " + Hex8(Base + 0x1000) + " " + Module + "1000\n");
  }
}

TEST_F(BacktraceTest, TheCodeSegmentsBaseIsAdded) {
  // A GDT in RAM whose descriptor at 0x38 has base 0x00100000.
  uint64_t Gdt = 0x50080000;
  memset((void *)Gdt, 0, 0x48);
  imagefix::Put64(Gdt + 0x38, 0x00AF9A000000FFFFULL | (0x10ULL << 32));
  uint64_t Base = 0x50600000;
  imagefix::PlacePe(Base, Record::Rsds, "seg.dll");
  uint64_t Rbp = imagefix::PlaceFrames(kFrames, {0});
  EXPECT_EQ(Trace(Base + 0x1234 - 0x100000, Rbp, 0x38, Gdt),
            Hex8(kFrames) + ": " + Hex8(Base + 0x1234) + " \n    seg " + Hex8(Base) + "+0x1234\n");
}

TEST_F(BacktraceTest, FramesInTheCoresOwnCodeDoNotFault) {
  // The core is native code: below its functions lies this program's image
  // and, below that, zero pages; there is no image header to find.
  uint64_t Returns[] = {(uint64_t)&BootLogPutChar, (uint64_t)&DiagnosticsStartup};
  uint64_t Rbp = imagefix::PlaceFrames(kFrames, {Returns[0], Returns[1], 0});
  std::string Log = Trace((uint64_t)&DiagPrint, Rbp);
  EXPECT_EQ(Log.find(Hex8(kFrames) + ": " + Hex8((uint64_t)&DiagPrint) + " "), 0u) << Log;
  EXPECT_NE(Log.find(Hex8(kFrames + 0x20) + ": " + Hex8(Returns[0]) + " "), std::string::npos);
  EXPECT_NE(Log.find(Hex8(kFrames + 0x40) + ": " + Hex8(Returns[1]) + " "), std::string::npos);
  EXPECT_EQ(Log.back(), '\n');
}

} // namespace
