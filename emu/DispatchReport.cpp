// The dispatch table dxe-emu prints after a run.
#include "emu/DispatchReport.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "core/HostView.h"
#include "emu/machine/Machine.h"
#include "lib/support/Print.h"
#include "tools/common/Guid.h"
#include "uefi/Protocol/Performance.h"

namespace emu {

namespace {

std::string Status(EFI_STATUS S) {
  const CHAR8 *Name = StatusName(S);
  if (Name != nullptr)
    return Name;
  char Text[32];
  snprintf(Text, sizeof Text, "status 0x%" PRIx64, (uint64_t)S);
  return Text;
}

// The file's user-interface name through its volume, as ASCII.
std::string FileName(const CORE_INSPECT_DISCOVERED_FILE &E) {
  VOID *Buffer = nullptr;
  UINTN Size = 0;
  UINT32 Authentication;
  if (E.Fv == nullptr || E.Fv->ReadSection(E.Fv, &E.FileName, EFI_SECTION_USER_INTERFACE, 0,
                                           &Buffer, &Size, &Authentication) != EFI_SUCCESS)
    return "";
  std::string Name;
  const CHAR16 *Text = (const CHAR16 *)Buffer;
  for (UINTN I = 0; I < Size / sizeof(CHAR16) && Text[I] != 0; ++I)
    Name += Text[I] >= 0x20 && Text[I] < 0x7F ? (char)Text[I] : '?';
  gInspectServices.FreePool(Buffer);
  return Name;
}

struct Gauges {
  uint64_t LoadTicks = 0, StartTicks = 0;
  bool Load = false, Start = false;
};

// The entry's image's closed "LoadImage:" and "StartImage:" gauges.
Gauges GaugesOf(PERFORMANCE_PROTOCOL *Perf, EFI_HANDLE Image) {
  Gauges G;
  if (Perf == nullptr || Image == nullptr)
    return G;
  GaugeRecord *R = nullptr;
  for (UINTN Key = 0; Perf->GetGauge(Key, &R) == EFI_SUCCESS && R != nullptr; ++Key) {
    if (R->Handle != (UINT64)(UINTN)Image || R->EndTimeStamp < R->StartTimeStamp)
      continue;
    uint64_t Ticks = R->EndTimeStamp - R->StartTimeStamp;
    if (strncmp(R->Token, "LoadImage:", GAUGE_STRING_SIZE) == 0) {
      G.LoadTicks = Ticks;
      G.Load = true;
    } else if (strncmp(R->Token, "StartImage:", GAUGE_STRING_SIZE) == 0) {
      G.StartTicks = Ticks;
      G.Start = true;
    }
  }
  return G;
}

std::string Microseconds(bool Known, uint64_t Ticks, uint64_t TscHz) {
  if (!Known || TscHz == 0)
    return "-";
  // Nanoseconds, shown as microseconds with three decimals: the virtual
  // clock moves only with hardware accesses, so most entries take less
  // than a microsecond.
  uint64_t Ns = (uint64_t)((unsigned __int128)Ticks * 1'000'000'000 / TscHz);
  char Text[32];
  snprintf(Text, sizeof Text, "%" PRIu64 ".%03" PRIu64, Ns / 1000, Ns % 1000);
  return Text;
}

// Nothing but waiting became of the entry: it never ran.
bool StillWaits(const CORE_INSPECT_DISCOVERED_FILE &E) {
  return !(E.IsFvImage && E.VolumeProcessed) && !E.Started && !E.Untrusted && !E.Initialized &&
         !E.Scheduled;
}

// The entry waits because its dependency section cannot be read (a
// GUID-defined section around it that no extractor decodes). The
// dispatcher reads it again on each pass: at the run's end it never was.
bool DepexUnreadable(const CORE_INSPECT_DISCOVERED_FILE &E) {
  return E.DepexProtocolError && StillWaits(E) && !E.Unrequested;
}

// The entry's image failed to load for a reason of its own: a refusal by
// the security policy is the board's choice, not a fault.
bool BrokenImage(const CORE_INSPECT_DISCOVERED_FILE &E) {
  return !E.IsFvImage && !E.Started && !E.Untrusted && E.Initialized &&
         E.LoadStatus != EFI_SECURITY_VIOLATION && E.LoadStatus != EFI_ACCESS_DENIED;
}

// The entry waits for its expression to hold.
bool WaitsForItsDepex(const CORE_INSPECT_DISCOVERED_FILE &E) {
  return StillWaits(E) && !E.Unrequested && !DepexUnreadable(E);
}

// The entry never ran, and never will: the dispatcher's walk found its
// expression malformed. A file the core started all the same (one the
// a-priori file names) is not counted.
bool NeverHoldsAndWaits(const CORE_INSPECT_DISCOVERED_FILE &E) {
  return E.DepexRead && DepexNeverHolds(&E.DepexWalk) && StillWaits(E);
}

// The discovered files, in discovery order.
std::vector<CORE_INSPECT_DISCOVERED_FILE> DiscoveredFiles() {
  std::vector<CORE_INSPECT_DISCOVERED_FILE> Files;
  CORE_INSPECT_DISCOVERED_FILE File;
  for (UINTN Index = 0; InspectDiscoveredFile(Index, &File); ++Index)
    Files.push_back(File);
  return Files;
}

const char *OpcodeName(uint8_t Opcode) {
  static const char *const kNames[] = {"BEFORE", "AFTER", "PUSH",  "AND", "OR",
                                       "NOT",    "TRUE",  "FALSE", "END", "SOR"};
  return Opcode < sizeof kNames / sizeof kNames[0] ? kNames[Opcode] : nullptr;
}

} // namespace

std::string DepexFault(const DEPEX_WALK &Walk) {
  // "AND at byte 3", "opcode 0xFF at byte 0".
  char Opcode[16];
  snprintf(Opcode, sizeof Opcode, "opcode 0x%02X", Walk.Byte);
  std::string At = (OpcodeName(Walk.Byte) != nullptr ? OpcodeName(Walk.Byte) : Opcode) +
                   std::string(" at byte ") + std::to_string(Walk.Stop);
  switch (Walk.Shape) {
  case DepexNotAnOpcode:
    return At;
  case DepexSchedulingNotFirst:
    return At + ", which only the first opcode may be";
  case DepexUnderflow:
    return "stack underflow: " + At;
  case DepexGuidCutOff:
    return "the GUID of " + At + " is cut off by the section's end";
  case DepexNoEnd:
    return "no END";
  case DepexWellFormed:
  case DepexScheduledAround:
    break;
  }
  return {};
}

std::string DispatchState(const CORE_INSPECT_DISCOVERED_FILE &E) {
  if (E.IsFvImage && E.VolumeProcessed)
    return E.VolumeStatus == EFI_SUCCESS ? "volume produced"
                                         : "volume refused: " + Status(E.VolumeStatus);
  if (E.Started)
    return E.StartStatus == EFI_SUCCESS ? "started" : "entry failed: " + Status(E.StartStatus);
  if (E.Untrusted)
    return "untrusted: waits for Trust";
  if (E.Initialized)
    return "load failed: " + Status(E.LoadStatus);
  if (E.Scheduled)
    return "scheduled";
  if (E.Unrequested)
    return "waiting for Schedule";
  if (DepexUnreadable(E))
    return "waiting for its depex to be readable";
  return "waiting for its depex";
}

std::vector<std::string> BrokenFiles() {
  std::vector<std::string> Broken;
  if (!InspectProtocolDatabaseReadable() || !InspectMemoryReadable())
    return Broken;
  for (const CORE_INSPECT_DISCOVERED_FILE &E : DiscoveredFiles()) {
    bool Refused = E.IsFvImage && E.VolumeProcessed && E.VolumeStatus != EFI_SUCCESS;
    bool LoadFailed = BrokenImage(E);
    // A file whose expression merely waits for protocols that never came is
    // sound; one whose expression cannot be read never ran for that, and
    // one whose expression is malformed never ran because it never holds.
    bool Unreadable = DepexUnreadable(E);
    bool Malformed = NeverHoldsAndWaits(E);
    if (!Refused && !LoadFailed && !Unreadable && !Malformed)
      continue;
    std::string Name = FileName(E);
    std::string What =
        Unreadable  ? "the section that holds its dependency expression cannot be read (Protocol "
                      "Error), so it never ran"
        : Malformed ? "its dependency expression is malformed (" + DepexFault(E.DepexWalk) +
                          "), so it never ran"
                    : DispatchState(E);
    Broken.push_back("file " + host::GuidText(E.FileName) +
                     (Name.empty() ? "" : " (\"" + Name + "\")") + ": " + What);
  }
  return Broken;
}

std::vector<std::string> FilesThatNeverRan() {
  std::vector<std::string> Idle;
  if (!InspectProtocolDatabaseReadable() || !InspectMemoryReadable())
    return Idle;
  for (const CORE_INSPECT_DISCOVERED_FILE &E : DiscoveredFiles()) {
    if (E.Started || (E.IsFvImage && E.VolumeProcessed) || DepexUnreadable(E) || BrokenImage(E) ||
        NeverHoldsAndWaits(E))
      continue;
    Idle.push_back(host::GuidText(E.FileName) + " (" +
                   (WaitsForItsDepex(E) ? "waits for its dependencies" : DispatchState(E)) + ")");
  }
  return Idle;
}

std::vector<std::string> DescribeDispatch() {
  std::vector<std::string> Lines;
  // The names and gauges come through the core's services, which a run
  // that ended inside the handle database cannot use.
  bool Services = InspectProtocolDatabaseReadable() && InspectMemoryReadable();
  PERFORMANCE_PROTOCOL *Perf = nullptr;
  if (Services && gInspectServices.LocateProtocol(&gPerformanceProtocolGuid, nullptr,
                                                  (VOID **)&Perf) != EFI_SUCCESS)
    Perf = nullptr;
  uint64_t TscHz = Machine::Current().Time().TscHz();
  char Line[256];
  for (const CORE_INSPECT_DISCOVERED_FILE &E : DiscoveredFiles()) {
    Gauges G = GaugesOf(Perf, E.ImageHandle);
    snprintf(Line, sizeof Line, "  %-24s %s  %-36s %9s %10s",
             (Services ? FileName(E) : std::string()).c_str(), host::GuidText(E.FileName).c_str(),
             DispatchState(E).c_str(), Microseconds(G.Load, G.LoadTicks, TscHz).c_str(),
             Microseconds(G.Start, G.StartTicks, TscHz).c_str());
    Lines.push_back(Line);
  }
  if (Lines.empty())
    return Lines;
  char Title[96];
  snprintf(Title, sizeof Title,
           "dispatch table (%zu files; LoadImage and StartImage in us):", Lines.size());
  snprintf(Line, sizeof Line, "  %-24s %-36s  %-36s %9s %10s", "name", "GUID", "state", "LoadImage",
           "StartImage");
  Lines.insert(Lines.begin(), {Title, Line});
  return Lines;
}

} // namespace emu
