// The dispatch table dxe-emu prints after a run.
#include "emu/DispatchReport.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "core/Depex.h"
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

// The entry waits because its dependency section cannot be read (a
// GUID-defined section around it that no extractor decodes). The
// dispatcher reads it again on each pass: at the run's end it never was.
bool DepexUnreadable(const CORE_INSPECT_DISCOVERED_FILE &E) {
  return E.DepexProtocolError && !(E.IsFvImage && E.VolumeProcessed) && !E.Started &&
         !E.Untrusted && !E.Initialized && !E.Scheduled && !E.Unrequested;
}

// The entry's image failed to load for a reason of its own: a refusal by
// the security policy is the board's choice, not a fault.
bool BrokenImage(const CORE_INSPECT_DISCOVERED_FILE &E) {
  return !E.IsFvImage && !E.Started && !E.Untrusted && E.Initialized &&
         E.LoadStatus != EFI_SECURITY_VIOLATION && E.LoadStatus != EFI_ACCESS_DENIED;
}

// The entry waits for its expression to hold: nothing else became of it.
bool WaitsForItsDepex(const CORE_INSPECT_DISCOVERED_FILE &E) {
  return !(E.IsFvImage && E.VolumeProcessed) && !E.Started && !E.Untrusted && !E.Initialized &&
         !E.Scheduled && !E.Unrequested && !DepexUnreadable(E);
}

// The file's dependency expression as its volume holds it (the
// dispatcher's copy is rewritten as protocols are found); FALSE when it
// has none.
bool ReadDepex(const CORE_INSPECT_DISCOVERED_FILE &E, std::vector<uint8_t> *Depex) {
  VOID *Buffer = nullptr;
  UINTN Size = 0;
  UINT32 Authentication;
  if (E.Fv == nullptr || E.Fv->ReadSection(E.Fv, &E.FileName, EFI_SECTION_DXE_DEPEX, 0, &Buffer,
                                           &Size, &Authentication) != EFI_SUCCESS)
    return false;
  if (Buffer == nullptr)
    return false;
  Depex->assign((const uint8_t *)Buffer, (const uint8_t *)Buffer + Size);
  gInspectServices.FreePool(Buffer);
  return true;
}

// What is wrong with the file's dependency expression: empty when it has
// none, or a well-formed one.
std::string FileDepexFault(const CORE_INSPECT_DISCOVERED_FILE &E) {
  std::vector<uint8_t> Depex;
  if (!ReadDepex(E, &Depex))
    return {};
  return DepexFault(Depex.data(), Depex.size());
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

std::string DepexFault(const uint8_t *Depex, size_t Size) {
  // "AND at byte 3", "opcode 0xFF at byte 0".
  auto At = [Depex](size_t Byte) {
    if (const char *Name = OpcodeName(Depex[Byte]))
      return std::string(Name) + " at byte " + std::to_string(Byte);
    char Unknown[48];
    snprintf(Unknown, sizeof Unknown, "opcode 0x%02X at byte %zu", Depex[Byte], Byte);
    return std::string(Unknown);
  };
  auto CutOff = [&](size_t Byte) {
    return "the GUID of " + At(Byte) + " is cut off by the section's end";
  };
  // BEFORE or AFTER a file is the whole expression: the opcode, the file's
  // name and END.
  if (Size > 0 && (Depex[0] == EFI_DEP_BEFORE || Depex[0] == EFI_DEP_AFTER)) {
    if (Size < DEPEX_GUID_OPCODE_SIZE)
      return CutOff(0);
    if (Size == DEPEX_GUID_OPCODE_SIZE)
      return "no END";
    if (Depex[DEPEX_GUID_OPCODE_SIZE] != EFI_DEP_END)
      return At(DEPEX_GUID_OPCODE_SIZE) + " after " + OpcodeName(Depex[0]) +
             ", which only END may follow";
    return {};
  }
  // SOR first only makes the file wait for Schedule; the rest is evaluated.
  size_t Byte = Size > 0 && Depex[0] == EFI_DEP_SOR ? 1 : 0;
  size_t Values = 0;
  for (; Byte < Size; ++Byte) {
    switch (Depex[Byte]) {
    case EFI_DEP_BEFORE:
    case EFI_DEP_AFTER:
    case EFI_DEP_SOR:
      return At(Byte) + ", which only the first opcode may be";
    case EFI_DEP_PUSH:
      if (Size - Byte < DEPEX_GUID_OPCODE_SIZE)
        return CutOff(Byte);
      ++Values;
      Byte += sizeof(EFI_GUID);
      break;
    case EFI_DEP_AND:
    case EFI_DEP_OR:
      if (Values < 2)
        return "stack underflow: " + At(Byte);
      --Values;
      break;
    case EFI_DEP_NOT:
      if (Values < 1)
        return "stack underflow: " + At(Byte);
      break;
    case EFI_DEP_TRUE:
    case EFI_DEP_FALSE:
      ++Values;
      break;
    case EFI_DEP_END:
      if (Values == 0)
        return "stack underflow: " + At(Byte);
      if (Values > 1)
        return At(Byte) + " with " + std::to_string(Values) + " values on the stack, not one";
      return {};
    default:
      return At(Byte);
    }
  }
  return "no END";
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
    // sound; one whose expression cannot be read never ran for that. One
    // whose expression can never be evaluated is broken whatever became of
    // it.
    bool Unreadable = DepexUnreadable(E);
    std::string Malformed = FileDepexFault(E);
    if (!Refused && !LoadFailed && !Unreadable && Malformed.empty())
      continue;
    std::string Name = FileName(E);
    std::string What =
        Unreadable ? "the section that holds its dependency expression cannot be read (Protocol "
                     "Error), so it never ran"
        : !Malformed.empty() ? "its dependency expression is malformed (" + Malformed + ")" +
                                   (WaitsForItsDepex(E) ? ", so it never ran" : "")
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
        !FileDepexFault(E).empty())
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
