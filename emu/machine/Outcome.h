// How a run of dxe-emu ends, and the exit status that says so.
//
// Every outcome is one row of DXE_EMU_OUTCOMES: its name in the code, its
// exit status, the words of the final line, whether `make boot` counts it
// as the board booting as designed, and what it means. Adding an outcome
// is adding a row here; `dxe-emu outcomes` lists the table (the Makefile's
// boot target asks it which statuses pass), and a test checks that the
// README's table of exit statuses lists exactly these rows.
#pragma once

namespace emu {

//        name           status  words                 as designed  meaning
#define DXE_EMU_OUTCOMES(X)                                                                        \
  X(BdsReport, 0, "boot completed", true, "the BDS reported the end of the boot")                  \
  X(OsHandOff, 1, "OS hand-off", true,                                                             \
    "a boot target called ExitBootServices; what it did next is said in words")                    \
  X(Config, 2, "configuration error", false,                                                       \
    "a bad command line, board file, path or RAM range; nothing ran")                              \
  X(NoCom1Client, 3, "no COM1 client", false,                                                      \
    "no client connected to the COM1 TCP port within --com1-wait; nothing ran")                    \
  X(ResetCold, 10, "cold reset", true, "the firmware asked for a cold reset")                      \
  X(ResetWarm, 11, "warm reset", true, "the firmware asked for a warm reset")                      \
  X(ResetShutdown, 12, "power-off", true, "the firmware switched the board off")                   \
  X(Halt, 20, "halt", true,                                                                        \
    "the processor halted with nothing left to wake it (a boot without firmware volumes idles "    \
    "so)")                                                                                         \
  X(TimeLimit, 21, "time limit", true,                                                             \
    "the run reached its limit in virtual time (--time-limit) outside the debug stub")             \
  X(Exception, 22, "firmware exception", false,                                                    \
    "a processor exception in firmware code, reported into the boot log")                          \
  X(DebuggerWait, 23, "debugger wait", false,                                                      \
    "the firmware stopped in its debug stub and waits for a debugger on COM1")                     \
  X(BootFailed, 24, "boot failed", false,                                                          \
    "the core refused a firmware volume handed over, a file of the volumes given is broken, no "   \
    "BDS came from them, or the BDS could not load its boot target; the final line says which "    \
    "and why")                                                                                     \
  X(HostFault, 30, "host fault", false, "the simulator itself failed")                             \
  X(Watchdog, 31, "watchdog expired", false, "the firmware's watchdog timer expired")

enum class Outcome : int {
#define DXE_EMU_OUTCOME_ENUM(Name, Status, Words, AsDesigned, Meaning) Name = Status,
  DXE_EMU_OUTCOMES(DXE_EMU_OUTCOME_ENUM)
#undef DXE_EMU_OUTCOME_ENUM
};

struct OutcomeInfo {
  Outcome Kind;
  int Status;       // the process's exit status
  const char *Name; // the words of the final line
  bool BootedAsDesigned;
  const char *Meaning;
};

inline constexpr OutcomeInfo kOutcomes[] = {
#define DXE_EMU_OUTCOME_ROW(Name, Status, Words, AsDesigned, Meaning)                              \
  {Outcome::Name, Status, Words, AsDesigned, Meaning},
    DXE_EMU_OUTCOMES(DXE_EMU_OUTCOME_ROW)
#undef DXE_EMU_OUTCOME_ROW
};

// The row of an outcome, or null for a status no outcome has.
const OutcomeInfo *FindOutcome(int Status);
const char *OutcomeName(Outcome O);

} // namespace emu
