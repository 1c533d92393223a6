// The debug services of software interrupt 0x21, called through the real
// stub from native code with the core's diagnostics started.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "core/diag/Breakpoints.h"
#include "core/diag/tests/DiagTestSupport.h"
#include "lib/debugsvc/DebugPrint.h"

namespace {

using namespace diagtest;

UINT64 Call(UINT64 Code, UINT64 A1 = 0, UINT64 A2 = 0, UINT64 A3 = 0) {
  return DebugServiceCall(Code, A1, A2, A3, 0, 0);
}

// Services whose argument list follows the format in Argument1 (2) or
// Argument2 (3, 18, 19): the caller's VA_LIST goes by address.
UINT64 EFIAPI CallListAfter1(UINT64 Code, const CHAR8 *Format, ...) {
  VA_LIST Args;
  VA_START(Args, Format);
  UINT64 R = Call(Code, (UINT64)Format, (UINT64)&Args);
  VA_END(Args);
  return R;
}

UINT64 EFIAPI CallListAfter2(UINT64 Code, UINT64 A1, const CHAR8 *Format, ...) {
  VA_LIST Args;
  VA_START(Args, Format);
  UINT64 R = Call(Code, A1, (UINT64)Format, (UINT64)&Args);
  VA_END(Args);
  return R;
}

class ServicesTest : public ::testing::Test {
protected:
  void SetUp() override { ASSERT_EQ(Board.Start().Kind, kReturned); }
  emu::Machine &M() { return emu::Machine::Current(); }
  // The boot log added since the last call.
  std::string NewLog() {
    std::string All = BootLogText();
    std::string Added = All.substr(Seen);
    Seen = All.size();
    return Added;
  }
  DiagBoard Board;
  size_t Seen = 0;
};

TEST_F(ServicesTest, CodesAreTheLow16BitsOfRcxAndUnknownOnesDoNothing) {
  for (UINT64 Code : {0x0ULL, 0x4ULL, 0x5ULL, 0x6ULL, 0x14ULL, 0xFFFFULL, 0x30000ULL}) {
    SCOPED_TRACE(Code);
    EXPECT_EQ(CallListAfter1(Code, "x"), 0u);
    EXPECT_EQ(NewLog(), "");
  }
  EXPECT_EQ(CallListAfter1(0x10002, "high bits %u", 5), 11u);
  EXPECT_EQ(NewLog(), "high bits 5");
  gDiagRecord->DumpSuppress = 0x5A;
  EXPECT_EQ(Call(0xFFFF000F), 0x5Au);
  EXPECT_EQ(Call(DebugServiceAttachDebugger, 0, 3), 0u); // no debugger link here
  // A format or a list that is not there prints nothing.
  EXPECT_EQ(Call(DebugServicePrint, 0, 0), 0u);
  EXPECT_EQ(Call(DebugServicePrint, (UINT64) "x", 0), 0u);
  EXPECT_EQ(Call(DebugServiceSetPanicMessage, 1, (UINT64) "x", 0), 0u);
  EXPECT_EQ(NewLog(), "");
}

TEST_F(ServicesTest, PrintServicesAndTheMask) {
  EXPECT_EQ(CallListAfter1(DebugServicePrint, "%s=%08x\n", "v", 0xBEEF), 11u);
  EXPECT_EQ(NewLog(), "v=0000beef\n");
  // The framework formatter, level not tested.
  EXPECT_EQ(CallListAfter2(DebugServicePrintFormatted, 0, "%a %d %r", "s", -3, EFI_NOT_FOUND), 14u);
  EXPECT_EQ(NewLog(), "s -3 Not Found");
  EXPECT_EQ(CallListAfter2(DebugServiceDebugPrint, 0x40, "hidden"), 0u);
  EXPECT_EQ(NewLog(), "");
  EXPECT_EQ(CallListAfter2(DebugServiceDebugPrint, 0x80000000, "shown %d", 1), 7u);
  EXPECT_EQ(NewLog(), "shown 1");
  gDiagRecord->DebugPrintMask = 0x40;
  EXPECT_EQ(CallListAfter2(DebugServiceDebugPrint, 0x40, "now"), 3u);
  UINT64 Mask = 0;
  EXPECT_EQ(Call(DebugServiceGetPrintMask, (UINT64)&Mask), 0u);
  EXPECT_EQ(Mask, 0x40u);

  // The core's debug-mask protocol keeps the low 32 bits.
  EFI_DEBUG_MASK_PROTOCOL *P = &gDebugMaskProtocol;
  EXPECT_EQ(P->Revision, 0x10000);
  UINTN Value = 0;
  EXPECT_EQ(P->GetDebugMask(P, &Value), EFI_SUCCESS);
  EXPECT_EQ(Value, 0x80000000u);
  EXPECT_EQ(P->SetDebugMask(P, 0x1FFFFFFFFULL), EFI_SUCCESS);
  EXPECT_EQ(P->GetDebugMask(P, &Value), EFI_SUCCESS);
  EXPECT_EQ(Value, 0xFFFFFFFFu);
  EXPECT_EQ(P->GetDebugMask(P, nullptr), EFI_INVALID_PARAMETER);
}

TEST_F(ServicesTest, AssertionTextIsKeptWhole99OrByItsTail) {
  for (size_t Total : {99u, 100u, 120u}) {
    SCOPED_TRACE(Total);
    // "ASSERT " file ":" "42" " : " expression
    std::string File = "File.c", Expression(Total - 7 - File.size() - 1 - 2 - 3, 'e');
    Expression[0] = 'S';
    Expression.back() = 'Z';
    std::string Text = "ASSERT " + File + ":42 : " + Expression;
    ASSERT_EQ(Text.size(), Total);
    EXPECT_EQ(Call(DebugServiceAssert, (UINT64)File.c_str(), 42, (UINT64)Expression.c_str()), 0u);
    EXPECT_EQ(NewLog(), "\nASSERT " + File + ":42 : " + Expression + "\n");
    EXPECT_EQ(+gDiagRecord->PanicKind, 2u);
    std::string Message(gDiagRecord->PanicMessage);
    EXPECT_EQ(Message, Total <= 99 ? Text : "ASSERT " + Text.substr(Total - 92));
  }
}

TEST_F(ServicesTest, PanicMessageKeeps99Characters) {
  for (size_t Total : {99u, 100u, 120u}) {
    SCOPED_TRACE(Total);
    std::string Text(Total, 'p');
    Text[0] = 'A';
    EXPECT_EQ(CallListAfter2(DebugServiceSetPanicMessage, 0x100000001ULL, "%a", Text.c_str()), 0u);
    EXPECT_EQ(+gDiagRecord->PanicKind, 1u);
    EXPECT_EQ(std::string(gDiagRecord->PanicMessage), Text.substr(0, 99));
  }
  EXPECT_EQ(NewLog(), "");
}

TEST_F(ServicesTest, HexDumpRowsAndColumns) {
  uint8_t *Bytes = (uint8_t *)(kRamBase + 0x1000);
  memcpy(Bytes, "Hello, world!\x00\x01\x7f\x80 ab", 20);
  Call(DebugServiceHexDump, (UINT64)Bytes, 0x100000014ULL); // the length's low 32 bits
  EXPECT_EQ(NewLog(), "0x50001000: 48 65 6c 6c 6f 2c 20 77 6f 72 6c 64 21 00 01 7f "
                      "|Hello, world!...|\n"
                      "0x50001010: 80 20 61 62 " +
                          std::string(36, ' ') + "|. ab" + std::string(12, ' ') + "|\n");
  Call(DebugServiceHexDump, (UINT64)Bytes, 16);
  EXPECT_EQ(NewLog(), "0x50001000: 48 65 6c 6c 6f 2c 20 77 6f 72 6c 64 21 00 01 7f "
                      "|Hello, world!...|\n");
  Call(DebugServiceHexDump, (UINT64)Bytes, 0);
  EXPECT_EQ(NewLog(), "\n");
}

TEST_F(ServicesTest, DisarmThenArmOnTheCallersContext) {
  // Start-up armed the port-0x80 watch (service 12).
  const HARDWARE_BREAKPOINT_SLOT Armed = gDiagRecord->HardwareBreakpointSlots[3].Slot;
  EXPECT_EQ(+Armed.Address, 0x80u);
  EXPECT_EQ(+Armed.Type, 2u);
  EXPECT_EQ(M().Cpu().Dr[7] & 0xF00000C0ULL, 0x200000C0ULL);
  EXPECT_EQ(M().Cpu().Dr[3], 0x80u);

  EXPECT_EQ(Call(DebugServiceDisarmBreakpoints), 1u);
  EXPECT_EQ(M().Cpu().Dr[7] & 0xC0, 0u);
  EXPECT_EQ(+gDiagRecord->StubFlags & DIAG_STUB_POST_CODE_TRACE, 0u);
  const HARDWARE_BREAKPOINT_SLOT Freed = gDiagRecord->HardwareBreakpointSlots[3].Slot;
  EXPECT_EQ(+Freed.Used, 0);
  EXPECT_EQ(+Freed.Type, (uint32_t)DIAG_BREAKPOINT_TYPE_FREE);
  // Port 0x80 is a plain call again: no trace.
  IoWrite8(0x80, 0x11);
  EXPECT_EQ(NewLog(), "");

  M().Cpu().Dr[3] = 0;
  EXPECT_EQ(Call(DebugServiceArmBreakpoints), 1u);
  EXPECT_EQ(M().Cpu().Dr[7] & 0xF00000C0ULL, 0x200000C0ULL);
  EXPECT_EQ(M().Cpu().Dr[3], 0x80u);
  EXPECT_NE(+gDiagRecord->StubFlags & DIAG_STUB_POST_CODE_TRACE, 0u);
}

TEST_F(ServicesTest, SmallQueries) {
  // 13: the two MemOptions bytes, each only where asked.
  gDiagRecord->MemOptions = 0xA1B2;
  UINT8 Low = 0, High = 0;
  Call(DebugServiceGetMemOptions, (UINT64)&Low, (UINT64)&High);
  EXPECT_EQ(Low, 0xB2);
  EXPECT_EQ(High, 0xA1);
  Call(DebugServiceGetMemOptions, 0, 0);

  // 14: only on a development ROM, read from the flash every time.
  gDiagRecord->DebugFeatureFlags = 0x5;
  EXPECT_EQ(Call(DebugServiceTestFeatureFlags, 0), 0u);
  ASSERT_TRUE(
      Board.Devices->Flash->ProgramQword(DEVELOPMENT_ROM_MARKER_ADDRESS, DEVELOPMENT_ROM_MARKER));
  EXPECT_EQ(Call(DebugServiceTestFeatureFlags, 0), 1u);
  EXPECT_EQ(Call(DebugServiceTestFeatureFlags, 0x4), 1u);
  EXPECT_EQ(Call(DebugServiceTestFeatureFlags, 0x6), 0u);

  // 16: at least 50 bytes, and bits 5 and 6 of the request code clear.
  uint8_t Frame[64] = {};
  Frame[42] = 0x14;
  EXPECT_EQ(Call(DebugServiceIsDebugPacket, (UINT64)Frame, 49), 0u);
  EXPECT_EQ(Call(DebugServiceIsDebugPacket, (UINT64)Frame, 50), 1u);
  Frame[42] = 0x94;
  EXPECT_EQ(Call(DebugServiceIsDebugPacket, (UINT64)Frame, 50), 1u);
  Frame[42] = 0x20;
  EXPECT_EQ(Call(DebugServiceIsDebugPacket, (UINT64)Frame, 50), 0u);
  EXPECT_EQ(Call(DebugServiceIsDebugPacket, 0, 50), 0u);

  // 9: the wait passes on the virtual clock.
  uint64_t Before = M().Time().NowPs();
  Call(DebugServiceStall, 0x100000000ULL + 1000);
  EXPECT_GE(M().Time().NowPs() - Before, 1000 * emu::kPsPerUs);
  EXPECT_LT(M().Time().NowPs() - Before, 1100 * emu::kPsPerUs);

  // 7: the backtrace between two rules, from the call stub into its
  // callers, to where the chain ends.
  RunRooted([] { Call(DebugServiceBacktrace); });
  std::string Rule(70, '='), Log = NewLog();
  ASSERT_EQ(Log.rfind("\n" + Rule + "\n", 0), 0u) << Log;
  ASSERT_GE(Log.size(), 2 * Rule.size() + 3);
  EXPECT_EQ(Log.substr(Log.size() - Rule.size() - 1), Rule + "\n") << Log;
  // The first line is the stub's own frame: an address just after its
  // software interrupt. (What the scan below each address finds in this
  // test program's image is not looked at.)
  std::smatch First;
  std::string Lines = Log.substr(Rule.size() + 2);
  ASSERT_TRUE(std::regex_search(Lines, First, std::regex("^0x[0-9a-f]{8,}: (0x[0-9a-f]{8,}) ")))
      << Lines;
  uint64_t Address = std::stoull(First[1].str(), nullptr, 16);
  EXPECT_GT(Address, (uint64_t)DebugServiceCall);
  EXPECT_LT(Address, (uint64_t)DebugServiceCall + 32);
  // At least the stub's line and its caller's.
  std::regex LineStart("(^|\n)0x[0-9a-f]{8,}: 0x");
  EXPECT_GE(std::distance(std::sregex_iterator(Lines.begin(), Lines.end(), LineStart),
                          std::sregex_iterator()),
            2);
}

TEST(ServicesAtStartUp, SlotsOfTheEarlierRecordAreArmedAgainUnlessRefused) {
  DiagBoard Board;
  HARDWARE_BREAKPOINT_SLOT &Exec = Board.Early.HardwareBreakpointSlots[0].Slot;
  Exec = {0x1234, 1, 1, DIAG_BREAKPOINT_TYPE_EXECUTE, 0};
  // Refused, and so freed: a type the debug registers cannot hold, and an
  // address at or above 4 GiB, which DR2 would take cut to 0x1234.
  HARDWARE_BREAKPOINT_SLOT &Bad = Board.Early.HardwareBreakpointSlots[1].Slot;
  Bad = {0x5678, 1, 1, DIAG_BREAKPOINT_TYPE_FREE, 0};
  HARDWARE_BREAKPOINT_SLOT &High = Board.Early.HardwareBreakpointSlots[2].Slot;
  High = {0x100001234, 1, 1, DIAG_BREAKPOINT_TYPE_EXECUTE, 0};
  ASSERT_EQ(Board.Start().Kind, kReturned);
  emu::CpuState &Cpu = emu::Machine::Current().Cpu();
  EXPECT_EQ(Cpu.Dr[0], 0x1234u);
  EXPECT_EQ(Cpu.Dr[7] & 0x3, 0x3u);
  EXPECT_EQ(+gDiagRecord->HardwareBreakpointSlots[0].Slot.Armed, 1);
  for (UINT32 Slot : {1u, 2u}) {
    SCOPED_TRACE(Slot);
    EXPECT_EQ(Cpu.Dr[7] & (0x3u << (2 * Slot)), 0u); // never enabled
    EXPECT_EQ(Cpu.Dr[Slot], 0u);
    const HARDWARE_BREAKPOINT_SLOT S = gDiagRecord->HardwareBreakpointSlots[Slot].Slot;
    // Free for the debugger's next breakpoint, as no request could free it.
    EXPECT_EQ(+S.Armed, 0);
    EXPECT_EQ(+S.Used, 0);
    EXPECT_EQ(+S.Type, (UINT32)DIAG_BREAKPOINT_TYPE_FREE);
    EXPECT_EQ(+S.Address, 0u);
  }
}

} // namespace
