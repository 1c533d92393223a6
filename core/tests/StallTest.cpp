// Stall and SetWatchdogTimer on recording metronome and watchdog
// producers, and the CopyMem and SetMem slots.
#include <vector>

#include "core/DxeMain.h"
#include "core/ServiceTables.h"
#include "core/tests/CoreTestFixture.h"
#include "core/tests/ServiceTestSupport.h"
#include "lib/support/SystemTable.h"

namespace {

using namespace servicetest;

class StallTest : public coretest::CoreTest {
protected:
  void SetUp() override { StartCore(STARTUP_STEP_ARCH_WATCH); }
};

constexpr UINT32 kMax32 = 0xFFFFFFFF;

struct StallCase {
  const char *Name;
  UINT32 TickPeriod; // 100 ns units
  UINT64 Microseconds;
  EFI_STATUS Status;
  std::vector<UINT32> Calls; // WaitForTick arguments, in order
};

// Calls repeated Times times, then Tail.
std::vector<UINT32> Repeat(int Times, std::vector<UINT32> Calls, std::vector<UINT32> Tail = {}) {
  std::vector<UINT32> Out;
  for (int I = 0; I < Times; ++I)
    Out.insert(Out.end(), Calls.begin(), Calls.end());
  Out.insert(Out.end(), Tail.begin(), Tail.end());
  return Out;
}

TEST_F(StallTest, StallWaitsWholeTicksNeverShorterThanAsked) {
  const StallCase Cases[] = {
      {"zero still waits once", 10, 0, EFI_SUCCESS, {0}},
      {"a part tick rounds up", 3, 1, EFI_SUCCESS, {4}},
      {"exact ticks", 10, 25, EFI_SUCCESS, {25}},
      // The longest wait still counted in 100 ns units: 0xFFFFFFFFFFFFFFFA
      // units are 0x1FFFFFFFF ticks and a part, split into 32-bit calls.
      {"largest counted in units",
       0x80000000,
       0x1999999999999999ULL,
       EFI_SUCCESS,
       {kMax32, kMax32, 2}},
      // One more and the units would pass 2^64: a tenth, ten times, and
      // ten ticks for the part left over.
      {"first too long for units", 0x80000000, 0x199999999999999AULL, EFI_SUCCESS,
       Repeat(10, {0x33333333}, {10})},
      {"longest, no remainder", kMax32, MAX_UINT64, EFI_SUCCESS, Repeat(10, {kMax32, 2})},
      {"a metronome without a period", 0, 5, EFI_DEVICE_ERROR, {}},
  };
  RecordingMetronome Metronome(1);
  InstallArchProtocol(gEfiMetronomeArchProtocolGuid, &Metronome.Protocol);
  for (const StallCase &C : Cases) {
    SCOPED_TRACE(C.Name);
    Metronome.Protocol.TickPeriod = C.TickPeriod;
    Metronome.Calls.clear();
    EXPECT_EQ(gBS->Stall(C.Microseconds), C.Status);
    EXPECT_EQ(Metronome.Calls, C.Calls);
  }
}

TEST_F(StallTest, StallAndTheWatchdogNeedTheirProtocols) {
  EXPECT_EQ(gBS->Stall(1), EFI_NOT_AVAILABLE_YET);
  EXPECT_EQ(gBS->SetWatchdogTimer(300, 0, 0, nullptr), EFI_NOT_AVAILABLE_YET);
}

TEST_F(StallTest, WatchdogPeriodsSaturateInsteadOfWrapping) {
  struct Case {
    const char *Name;
    UINTN Timeout; // seconds
    EFI_STATUS Result;
    UINT64 Period; // 100 ns units asked of the watchdog
    EFI_STATUS Status;
  } const Cases[] = {
      {"five minutes", 300, EFI_SUCCESS, 3'000'000'000ULL, EFI_SUCCESS},
      {"zero disarms", 0, EFI_SUCCESS, 0, EFI_SUCCESS},
      {"largest that fits", 1'844'674'407'370ULL, EFI_SUCCESS, 18'446'744'073'700'000'000ULL,
       EFI_SUCCESS},
      // Wrapped, these would arm the watchdog for moments: 0x1AD7F29ABCAF4800
      // periods below what was asked, and 0xFFFFFFFFFF676980 for the last.
      {"one more second", 1'844'674'407'371ULL, EFI_SUCCESS, MAX_UINT64, EFI_SUCCESS},
      {"the largest timeout", MAX_UINT64, EFI_SUCCESS, MAX_UINT64, EFI_SUCCESS},
      {"a watchdog error", 10, EFI_UNSUPPORTED, 100'000'000, EFI_DEVICE_ERROR},
  };
  RecordingWatchdog Watchdog;
  InstallArchProtocol(gEfiWatchdogTimerArchProtocolGuid, &Watchdog.Protocol);
  CHAR16 Data[] = u"reason";
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    Watchdog.Result = C.Result;
    Watchdog.Periods.clear();
    EXPECT_EQ(gBS->SetWatchdogTimer(C.Timeout, 0x1234, sizeof Data, Data), C.Status);
    EXPECT_EQ(Watchdog.Periods, std::vector<UINT64>{C.Period});
  }
}

TEST_F(StallTest, CopyMemAndSetMemThroughTheTable) {
  UINT8 Bytes[16];
  for (int I = 0; I < 16; ++I)
    Bytes[I] = (UINT8)I;
  // Overlapping either way, as if through a temporary buffer.
  gBS->CopyMem(Bytes + 2, Bytes, 8);
  const UINT8 Up[16] = {0, 1, 0, 1, 2, 3, 4, 5, 6, 7, 10, 11, 12, 13, 14, 15};
  EXPECT_EQ(std::memcmp(Bytes, Up, 16), 0);
  gBS->CopyMem(Bytes, Bytes + 2, 8);
  const UINT8 Down[16] = {0, 1, 2, 3, 4, 5, 6, 7, 6, 7, 10, 11, 12, 13, 14, 15};
  EXPECT_EQ(std::memcmp(Bytes, Down, 16), 0);
  // Nothing to do: no byte is read or written (the pointers lead nowhere).
  gBS->CopyMem(nullptr, (const VOID *)1, 0);
  gBS->CopyMem((VOID *)8, (const VOID *)8, 100);
  gBS->SetMem(nullptr, 0, 0xAA);

  gBS->SetMem(Bytes + 1, 3, 0xAA);
  const UINT8 Filled[5] = {0, 0xAA, 0xAA, 0xAA, 4};
  EXPECT_EQ(std::memcmp(Bytes, Filled, 5), 0);
}

} // namespace
