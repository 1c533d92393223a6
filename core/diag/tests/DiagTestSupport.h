// Test support for the core's diagnostics: a board with its devices, RAM,
// the exception bridge and a HOB list that hands over an earlier record,
// then the real diagnostics start-up. Each test runs in its own process,
// so each powers on the board once.
//
//   DiagBoard Board;                       // default board
//   Board.Early.StubFlags = 0x10;          // before Start()
//   emu::RunResult R = Board.Start();      // DiagnosticsStartup(HobList)
//   EXPECT_NE(BootLogText().find("..."), std::string::npos);
//
// An exception waits for a debugger: ConsoleOnThroughSmc() lets the
// handler attach at once, and a host peer that answers "g" to "Waiting for
// debugger..." lets it resume. Without them, a test that gives the board
// a time limit (kTestTimeLimitPs) sees the run end there.
#pragma once
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>

#include "DiagRecord.h"
#include "core/diag/DebugStub.h"
#include "SmcKey.h"
#include "emu/bridge/Bridge.h"
#include "emu/devices/DebugLinkPeer.h"
#include "emu/board/BoardDevices.h"
#include "emu/machine/Machine.h"
#include "emu/machine/Ram.h"
#include "emu/prephase/HobBuilder.h"
#include "emu/prephase/Prephase.h"
#include "lib/hal/Hal.h"

extern "C" void RootedCall(void (*Function)(void *), void *Argument);

namespace diagtest {

// Runs Body as the board runs the core: the frame chain ends at Body's
// caller, so a backtrace taken inside stops there (a test's own frames lie
// in this program's image; the C library's would not all be readable).
inline void RunRooted(const std::function<void()> &Body) {
  RootedCall([](void *F) { (*(const std::function<void()> *)F)(); }, (void *)&Body);
}

// Runs Body rooted as a firmware run; how it ended (kReturned when it
// returned on its own).
inline emu::RunResult RunFirmware(const std::function<void()> &Body);

constexpr uint64_t kRamBase = 0x50000000;
constexpr uint64_t kRamSize = 16ULL << 20;
// Where start-up returning normally is reported.
constexpr emu::Outcome kReturned = emu::Outcome::BdsReport;
// A wait for a debugger nobody brings ends here (a few attach attempts).
constexpr uint64_t kTestTimeLimitPs = 400 * emu::kPsPerMs;

// Boot-log text from the read index up to the write index of the live ring.
inline std::string BootLogText() {
  const DIAG_RECORD *R = gDiagRecord;
  bool Region = R->PanicRegionPointer != 0;
  const uint8_t *Ring = Region ? gPanicRegion.Ring : R->EarlyRing;
  uint32_t Size = Region ? PANIC_REGION_RING_SIZE : DIAG_EARLY_RING_SIZE;
  std::string Text;
  for (uint32_t I = R->BootLogReadIndex % Size; I != R->BootLogWriteIndex % Size;
       I = (I + 1) % Size)
    Text += (char)Ring[I];
  return Text;
}

struct DiagBoard {
  emu::Board Config;
  // The earlier phase's record as it will be handed over (filled like the
  // board's stand-in does); tests change it before Start().
  DIAG_RECORD Early = {};
  bool HandOver = true;        // a DiagRecordHob at all
  bool HobNamesAddress = true; // FALSE: the HOB names address 0
  bool HobNamesCore = false;   // the HOB names the core's own record
  emu::BoardDevices *Devices = nullptr;
  void *HobList = nullptr;
  uint8_t *Hob = nullptr;            // the DiagRecordHob
  DIAG_RECORD *EarlyInRam = nullptr; // where the handed-over record lies

  DiagBoard() {
    Early.Signature = DIAG_RECORD_SIGNATURE;
    Early.Version = DIAG_RECORD_VERSION;
    Early.ReadWindowHigh = ~0ULL;
    Early.PanicHandoverFlags = 1;
    Early.DebugPrintMask = 0x80000000;
  }

  // Creates the machine and devices, maps RAM, installs the bridge.
  void PowerOn() {
    emu::Machine &M = emu::Machine::Create(Config.TscHz);
    Devices = &emu::InstallBoardDevices(M, Config);
    std::string Error;
    if (!emu::MapRam(kRamBase, kRamSize, &Error)) {
      fprintf(stderr, "%s\n", Error.c_str());
      abort();
    }
    emu::InstallExceptionBridge();
    emu::AddFirmwareCodeRange(kRamBase, kRamBase + kRamSize);
    HalSetMachineTable(M.HalTable());
  }

  // The SMC reports the serial debug console on (STDK): an exception
  // attaches at once.
  void ConsoleOnThroughSmc() {
    Devices->SmcKeys->Define(SMC_KEY_STDK, emu::SmcKeyName("ui16"), {1, 0}, false);
  }

  // A scripted host on COM1; with Resume, it answers "g" whenever the
  // handler says it waits for the debugger (the text reaches COM1 once the
  // handler has attached).
  emu::DebugLinkPeer *PlugHost(bool Resume = true) {
    auto Peer = std::make_unique<emu::DebugLinkPeer>();
    emu::DebugLinkPeer *Host = Peer.get();
    if (Resume)
      Host->ReplyWhen("Waiting for debugger...", "g", emu::kPsPerMs, /*Repeat=*/true);
    Devices->Com1->SetPeer(std::move(Peer));
    return Host;
  }

  // Builds the HOB list in the top megabyte of RAM, and the GDT the earlier
  // phase leaves loaded.
  void BuildHobs() {
    emu::HobBuilder H(kRamBase + kRamSize - (1 << 20), kRamBase + kRamSize);
    emu::PlaceGdt(emu::Machine::Current(), H.AllocatePages(1, EfiBootServicesData));
    if (HandOver) {
      uint64_t Address = H.AllocatePages(2, EfiBootServicesData);
      EarlyInRam = (DIAG_RECORD *)Address;
      memcpy(EarlyInRam, &Early, sizeof Early);
      uint32_t Named = !HobNamesAddress ? 0
                       : HobNamesCore   ? (uint32_t)(uintptr_t)gDiagRecord
                                        : (uint32_t)Address;
      const EFI_GUID Guid = DIAG_RECORD_HOB_GUID;
      Hob = (uint8_t *)H.AddGuid(Guid, &Named, sizeof Named);
    }
    HobList = H.Finish();
  }

  // Powers on (once) and runs the diagnostics start-up; how it ended. The
  // board's time limit counts from here.
  emu::RunResult Start() {
    if (Devices == nullptr)
      PowerOn();
    ArmTimeLimit();
    BuildHobs();
    return RunFirmware([this] { DiagnosticsStartup(HobList); });
  }

  // Limits the runs from now on to the board's time limit (if it has one).
  void ArmTimeLimit() {
    emu::Machine &M = emu::Machine::Current();
    if (Config.TimeLimitPs.value_or(0) != 0)
      M.SetTimeLimit(M.Time().NowPs() + *Config.TimeLimitPs);
  }

  uint32_t HobAddress() const {
    uint32_t V;
    memcpy(&V, Hob + 0x18, 4);
    return V;
  }
};

inline emu::RunResult RunFirmware(const std::function<void()> &Body) {
  emu::RunResult R = emu::Machine::Current().EnterRun([&] { RunRooted(Body); },
                                                      emu::RunResult{kReturned, 0, "returned"});
  if (R.Kind != kReturned) {
    // The run ended inside a handler: its frames are gone, and with them
    // the context and the recovery point it had made current, and the
    // interrupt entries that would have put the software breakpoints back.
    gDebugStubState.CurrentContext = nullptr;
    gDebugStubState.RecoveryOwner = nullptr;
    gDebugStubState.LiftDepth = 0;
  }
  return R;
}

} // namespace diagtest
