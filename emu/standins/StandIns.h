// The architectural protocols that other firmware modules produce on a real
// board, written here as host-side modules of the virtual board: CPU, timer,
// metronome, watchdog, BDS, runtime, variable and variable-write, capsule,
// monotonic counter, reset, real-time clock, security and security2.
//
// Each group is started the way its producer starts: an entry that takes
// the image handle and the system table, fills the table slots the group
// owns and installs its protocols on a new handle. A PE shim image's entry
// hands both to the native module:
//
//   EFI_STATUS EFIAPI ShimEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
//     return emu::standins::InstallTimerStandIn(ImageHandle, SystemTable);
//   }
//
// Tests drive the members directly, without the core: the protocol records
// live in StandIns(), and the Start* functions fill tables the test owns.
//
//   EFI_RUNTIME_SERVICES Rt{};
//   emu::standins::StartVariableServices(&Rt);
//   Rt.SetVariable(u"Boot", &Guid, EFI_VARIABLE_BOOTSERVICE_ACCESS, 1, &Byte);
//   EFI_TIMER_ARCH_PROTOCOL *Timer = &emu::standins::StandIns().Timer.Protocol;
//
// Everything observable (calls, arguments, results to return) is plain host
// data in StandIns(). State is per process, like the machine's.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "emu/machine/Machine.h"
#include "emu/standins/VariableFile.h"
#include "uefi/Protocol/Bds.h"
#include "uefi/Protocol/Cpu.h"
#include "uefi/Protocol/Metronome.h"
#include "uefi/Protocol/Runtime.h"
#include "uefi/Protocol/Security.h"
#include "uefi/Protocol/Security2.h"
#include "uefi/Protocol/Timer.h"
#include "uefi/Protocol/WatchdogTimer.h"

namespace emu::standins {

// ---- Installing -----------------------------------------------------------------
//
// Each returns EFI_INVALID_PARAMETER without a usable system table,
// EFI_ALREADY_STARTED when the group is installed already, else the status
// of InstallMultipleProtocolInterfaces (slots the group filled are put back
// when that fails).

EFI_STATUS EFIAPI InstallCpuStandIn(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
EFI_STATUS EFIAPI InstallTimerStandIn(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
EFI_STATUS EFIAPI InstallMetronomeStandIn(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
EFI_STATUS EFIAPI InstallWatchdogStandIn(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
EFI_STATUS EFIAPI InstallBdsStandIn(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
// Runtime protocol and boot-services slot 40 (CalculateCrc32).
EFI_STATUS EFIAPI InstallRuntimeStandIn(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
// Variable and variable-write: the four variable slots of the runtime services.
EFI_STATUS EFIAPI InstallVariableStandIn(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
EFI_STATUS EFIAPI InstallCapsuleStandIn(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
// Boot-services slot 27 and the runtime GetNextHighMonotonicCount slot.
EFI_STATUS EFIAPI InstallMonotonicCounterStandIn(EFI_HANDLE ImageHandle,
                                                 EFI_SYSTEM_TABLE *SystemTable);
EFI_STATUS EFIAPI InstallResetStandIn(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
EFI_STATUS EFIAPI InstallRealTimeClockStandIn(EFI_HANDLE ImageHandle,
                                              EFI_SYSTEM_TABLE *SystemTable);
// Security and security2, on one handle.
EFI_STATUS EFIAPI InstallSecurityStandIn(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

// The platform's stand-ins, declared with their state: the PCI bus
// (PciBus.h), SMC key I/O (SmcIoStandIn.h), platform data
// (PlatformDataStandIn.h), the image services (ImageServices.h), the
// board's disk (HostFiles.h), the recovery components (RecoveryStandIns.h),
// the ACPI tables (AcpiTables.h), the chipset's protocols
// (ChipsetStandIns.h), the eMMC block driver (EmmcStandIn.h), SMBIOS with
// the CPU turbo ratio (PlatformPolicyStandIns.h), and the platform's NVS
// area and OS hand-off hooks (PlatformBootStandIns.h).

// ---- The groups a boot dispatches ----------------------------------------------------
//
// A boot starts the stand-ins in groups, each by its PE shim in the boot
// volume (StandInGroups.def has the rows and says how to add one). The
// groups whose entries are not one stand-in's own:

// Every architectural stand-in but CPU and BDS: runtime first (it fills
// the CRC slot the core's table checks use), then metronome, timer,
// watchdog, reset, real-time clock, variables, capsule, monotonic
// counter, security and security2.
EFI_STATUS EFIAPI StartArchitecturalGroup(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
// What image verification and boot targets use: the hash service, RSA
// verification, the trusted-key store, and the board's disk when the
// board names a folder.
EFI_STATUS EFIAPI StartCryptoGroup(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

// One row of StandInGroups.def.
struct StandInGroup {
  const char *Name;
  EFI_GUID File; // the shim's file name in the boot volume
  EFI_IMAGE_ENTRY_POINT Entry;
  const char *Depex;   // as the row gives it
  const char *Packing; // as the row gives it
};
extern const StandInGroup kStandInGroups[];
extern const size_t kStandInGroupCount;

// Every group's entry, in the table's order, as a boot would start them
// (for tests that want a whole board without the dispatcher). Goes on past
// a failing group; returns the first error.
EFI_STATUS EFIAPI InstallAllStandIns(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

// ---- Filling table slots without installing -----------------------------------
//
// What the install functions do besides installing, for tests that own
// their tables. Each may be called again (a new table, or a reload).

void StartRuntimeServices(EFI_BOOT_SERVICES *Bs); // slot 40
// Loads the variable store (see ConfigureVariableStore) on first use.
void StartVariableServices(EFI_RUNTIME_SERVICES *Rt);
// The first start in a process is a boot: the high half of the counter
// goes up by one and is kept with the variable store.
void StartMonotonicCounter(EFI_BOOT_SERVICES *Bs, EFI_RUNTIME_SERVICES *Rt);
void StartCapsuleServices(EFI_RUNTIME_SERVICES *Rt);
void StartResetServices(EFI_RUNTIME_SERVICES *Rt);
void StartRealTimeClock(EFI_RUNTIME_SERVICES *Rt);

// The board's variable-store file (Board::VariableStore); empty: the store
// lives in memory only. Drops what the store held and loads it again from
// the file, as the next boot would. A file that cannot be read as a store
// is reported on standard error and in Variables.Problems, then ignored;
// before the first save it is moved aside to PATH.corrupt.
void ConfigureVariableStore(const std::string &Path);

// ---- What tests observe and set -------------------------------------------------

// The default timer period, as a PC timer driver starts: 10 ms.
constexpr uint64_t kDefaultTimerPeriod = 100'000; // 100 ns units
// Periods are kept within what the timer's counter can count.
constexpr uint64_t kMinTimerPeriod = 10;          // 1 us
constexpr uint64_t kMaxTimerPeriod = 100'000'000; // 10 s
constexpr uint32_t kMetronomeTickPeriod = 10;     // 1 us
constexpr uint32_t kCpuDmaBufferAlignment = 4;

struct MemoryAttributesCall {
  EFI_PHYSICAL_ADDRESS Base;
  uint64_t Length;
  uint64_t Attributes;
  EFI_STATUS Status;
};

struct CpuStandIn {
  EFI_CPU_ARCH_PROTOCOL Protocol;
  // Every SetMemoryAttributes call, oldest first.
  std::vector<MemoryAttributesCall> MemoryAttributes;
  // What SetMemoryAttributes returns for a well-formed range.
  EFI_STATUS MemoryAttributesResult = EFI_SUCCESS;
  // Recorded only: on this board the core owns the IDT, and the timer
  // stand-in delivers its ticks itself.
  EFI_CPU_INTERRUPT_HANDLER Handlers[256] = {};
  uint64_t CacheFlushes = 0;
  uint64_t IdleHalts = 0; // halts of the idle-loop member
  EFI_EVENT IdleEvent = nullptr;
  EFI_HANDLE Handle = nullptr;
};

struct TimerStandIn {
  EFI_TIMER_ARCH_PROTOCOL Protocol;
  EFI_TIMER_NOTIFY Handler = nullptr;
  uint64_t Period = 0;     // 100 ns units; 0: stopped
  uint64_t Ticks = 0;      // handler calls
  uint64_t LastTickPs = 0; // virtual time of the last one
  uint64_t SoftInterrupts = 0;
  EFI_HANDLE Handle = nullptr;
  // Machine state: the interrupt source and the pending periodic event.
  int Source = -1;
  uint64_t EventId = 0;
  bool SoftPending = false;
};

struct MetronomeStandIn {
  EFI_METRONOME_ARCH_PROTOCOL Protocol;
  uint64_t Calls = 0;
  uint64_t TicksWaited = 0;
  EFI_HANDLE Handle = nullptr;
};

struct WatchdogStandIn {
  EFI_WATCHDOG_TIMER_ARCH_PROTOCOL Protocol;
  EFI_WATCHDOG_TIMER_NOTIFY Handler = nullptr;
  uint64_t Period = 0;               // 100 ns units; 0: disarmed
  std::vector<uint64_t> PeriodCalls; // every SetTimerPeriod argument
  uint64_t ExpiresPs = 0;            // while armed
  bool Expired = false;
  EFI_HANDLE Handle = nullptr;
  uint64_t EventId = 0;
};

struct BdsStandIn {
  EFI_BDS_ARCH_PROTOCOL Protocol;
  // The board's boot actions, run in this order after ReadyToBoot and
  // before the boot target starts (bring a network interface up, request
  // a recovery boot, ...). A board adds its actions when it is
  // configured; an action that ends the run ends the boot there.
  std::vector<std::function<void()>> BootActions;
  bool Entered = false;
  uint64_t HandlesConnected = 0;
  bool EndOfDxeSignalled = false;
  // PciPatchEventGroup after connecting: signals asked for, signals made.
  uint32_t PciPatchSignals = 1;
  uint32_t PciPatchSignalled = 0;
  bool ReadyToBootSignalled = false;
  bool LegacyBootSignalled = false;
  // The boot target: what BDS started ("\EFI\BOOT\BOOTX64.EFI on ..." or
  // the boot application's file), whether it is the board's own boot
  // application, and whether ExitBootServices succeeded after it started.
  std::string BootTarget;
  std::vector<uint8_t> BootTargetPath; // its device path
  bool OwnBootApplication = false;
  bool ExitBootServicesSeen = false;
  EFI_HANDLE ImageHandle = nullptr; // the image that installed BDS: the boot target's parent
  EFI_HANDLE Handle = nullptr;
  // Called first when the core hands over to the BDS (the host looks at
  // the core's state there); none by default.
  std::function<void()> AtEntry;
};

struct RuntimeStandIn {
  EFI_RUNTIME_ARCH_PROTOCOL Protocol;
  EFI_HANDLE Handle = nullptr;
};

struct VariablesStandIn {
  std::string Path;                  // the board's store file; empty: memory only
  std::vector<StoredVariable> Store; // in GetNextVariableName order
  uint32_t MonotonicHigh = 0;        // kept in the store file's header
  bool Loaded = false;
  bool MoveAsideBeforeSave = false;  // the file on disk was not a store
  std::vector<std::string> Problems; // load and save failures, in words
  std::string SaveError;             // the first save that failed, in words; empty: none
  uint64_t Saves = 0;
  EFI_HANDLE Handle = nullptr;
};

struct MonotonicStandIn {
  uint32_t Low = 0; // volatile half: starts at 0 on every boot
  bool Booted = false;
  EFI_HANDLE Handle = nullptr;
};

struct ResetCall {
  uint32_t Type; // EFI_RESET_TYPE
  EFI_STATUS Status;
  uint64_t DataSize;
  std::string Text; // the reset data's leading string, when it has one
};

struct ResetStandIn {
  std::vector<ResetCall> Calls;
  EFI_HANDLE Handle = nullptr;
};

struct RtcStandIn {
  // Not kept by the clock chip: the zone and daylight flags of SetTime and
  // the date of the wake-up time, which has only a time of day in the chip.
  int16_t TimeZone = EFI_UNSPECIFIED_TIMEZONE;
  uint8_t Daylight = 0;
  bool WakeupDateSet = false;
  uint16_t WakeupYear = 0;
  uint8_t WakeupMonth = 0, WakeupDay = 0;
  EFI_HANDLE Handle = nullptr;
};

struct SecurityCall {
  uint32_t AuthenticationStatus;        // security
  const EFI_DEVICE_PATH_PROTOCOL *File; // both
  const void *FileBuffer;               // security2
  uint64_t FileSize;                    // security2
  bool BootPolicy;                      // security2
};

// A verdict of the security protocol on one firmware-volume file: the
// last firmware-file node of the path it is asked about names File.
struct FileVerdict {
  EFI_GUID File;
  EFI_STATUS Status;
};

struct SecurityStandIn {
  EFI_SECURITY_ARCH_PROTOCOL Protocol;
  EFI_SECURITY2_ARCH_PROTOCOL Protocol2;
  // The verdicts: the callback when set, else the verdict of the file the
  // path names (security only), else the result.
  std::vector<FileVerdict> FileVerdicts;
  EFI_STATUS Result = EFI_SUCCESS;
  EFI_STATUS Result2 = EFI_SUCCESS;
  std::function<EFI_STATUS(const SecurityCall &)> Callback;
  std::function<EFI_STATUS(const SecurityCall &)> Callback2;
  std::vector<SecurityCall> Calls;
  std::vector<SecurityCall> Calls2;
  EFI_HANDLE Handle = nullptr;
};

struct CapsuleStandIn {
  uint64_t Calls = 0;
  EFI_HANDLE Handle = nullptr;
};

struct StandInState {
  // The tables given at install; NULL until the first install.
  EFI_SYSTEM_TABLE *SystemTable = nullptr;
  EFI_BOOT_SERVICES *BootServices = nullptr;
  EFI_RUNTIME_SERVICES *RuntimeServices = nullptr;

  CpuStandIn Cpu;
  TimerStandIn Timer;
  MetronomeStandIn Metronome;
  WatchdogStandIn Watchdog;
  BdsStandIn Bds;
  RuntimeStandIn Runtime;
  VariablesStandIn Variables;
  MonotonicStandIn Monotonic;
  CapsuleStandIn Capsule;
  ResetStandIn Reset;
  RtcStandIn Rtc;
  SecurityStandIn Security;
};

// The process's stand-ins, with every protocol record filled in.
StandInState &StandIns();

// How a run that ended after the boot target's ExitBootServices ended, in
// the words of an operating-system hand-over: once a boot target has left
// the boot services, a reset, a halt, a fault or the run's time limit is
// what the operating system did next, and the outcome is the OS hand-off.
// Any other run (or a host fault, a configuration error) is returned as
// it is.
RunResult AfterOsHandOff(const RunResult &R);

// Lets Ps of virtual time pass as a stall does on this board: the clock
// jumps from one scheduled machine event to the next, each a safe point at
// which due events run and, with the interrupt flag set, interrupts are
// taken. The metronome waits with it.
void WaitVirtualTime(uint64_t Ps);

} // namespace emu::standins
