// The report after a run and the classification of how it ended.
#include "emu/cli/Report.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "DebugService.h"
#include "DiagRecord.h"
#include "core/HostView.h"
#include "emu/ChipsetReport.h"
#include "emu/DispatchReport.h"
#include "emu/ImageReport.h"
#include "emu/PlatformReport.h"
#include "emu/VolumeListing.h"
#include "emu/cli/StatusCodeNames.h"
#include "emu/standins/AcpiTables.h"
#include "emu/standins/NetworkClient.h"
#include "emu/standins/PciBus.h"
#include "emu/standins/RecoveryStandIns.h"
#include "tools/common/Guid.h"
#include "tools/common/Hex.h"
#include "tools/common/Text.h"
#include "uefi/DevicePath.h"
#include "uefi/PiFirmwareVolume.h"
#include "uefi/Protocol/LoadedImage.h"

extern "C" char __executable_start[];
extern "C" char _end[];

namespace emu {

namespace {

constexpr uint32_t kVectorDebug = 1;
constexpr uint32_t kVectorBreakpoint = 3;

// The processor's names of its exception vectors.
const char *const kVectorNames[] = {
    "divide error, #DE",
    "debug, #DB",
    "non-maskable interrupt",
    "breakpoint, #BP",
    "overflow, #OF",
    "bound range exceeded, #BR",
    "invalid opcode, #UD",
    "device not available, #NM",
    "double fault, #DF",
    "coprocessor segment overrun",
    "invalid TSS, #TS",
    "segment not present, #NP",
    "stack-segment fault, #SS",
    "general protection, #GP",
    "page fault, #PF",
    "reserved",
    "x87 floating-point error, #MF",
    "alignment check, #AC",
    "machine check, #MC",
    "SIMD floating-point error, #XM",
    "virtualization exception, #VE",
    "control protection, #CP",
};

std::string VectorName(uint64_t Vector) {
  if (Vector < sizeof kVectorNames / sizeof kVectorNames[0])
    return kVectorNames[Vector];
  return Vector < 32 ? "reserved" : "external interrupt";
}

// Reads firmware memory without faulting on a bad address: the firmware's
// tables may hold anything after a crash.
bool ReadFirmware(uint64_t Address, void *Out, size_t Size) {
  struct iovec Local = {Out, Size};
  struct iovec Remote = {(void *)Address, Size};
  return process_vm_readv(getpid(), &Local, 1, &Remote, 1, 0) == (ssize_t)Size;
}

bool InProgramImage(uint64_t Address, uint64_t Size) {
  return Address >= (uint64_t)__executable_start && Address <= (uint64_t)_end &&
         Size <= (uint64_t)_end - Address;
}

std::string BaseName(const char *Path) {
  std::string Name = Path;
  size_t Slash = Name.find_last_of("/\\");
  if (Slash != std::string::npos)
    Name.erase(0, Slash + 1);
  size_t Dot = Name.rfind('.');
  if (Dot != std::string::npos && Dot != 0)
    Name.erase(Dot);
  return host::Printable(Name);
}

// The loaded image that holds Address, from the core's debug-image-info
// table (the table a debugger reads): "NAME (image at 0xBASE+0xOFF)".
std::string DescribeImageAddress(uint64_t Address) {
  // Far more slots than images ever load; a larger count is a broken table.
  constexpr uint32_t kMaxSlots = 4096;
  UINT32 Capacity;
  const EFI_DEBUG_IMAGE_INFO_TABLE_HEADER &Table = *InspectDebugImageInfoTable(&Capacity);
  if (Table.EfiDebugImageInfoTable == nullptr || Table.TableSize > kMaxSlots)
    return {};
  for (uint32_t I = 0; I < Table.TableSize; ++I) {
    EFI_DEBUG_IMAGE_INFO Slot;
    EFI_DEBUG_IMAGE_INFO_NORMAL Info;
    EFI_LOADED_IMAGE_PROTOCOL Image;
    if (!ReadFirmware((uint64_t)(Table.EfiDebugImageInfoTable + I), &Slot, sizeof Slot) ||
        Slot.NormalImage == nullptr ||
        !ReadFirmware((uint64_t)Slot.NormalImage, &Info, sizeof Info) ||
        Info.ImageInfoType != EFI_DEBUG_IMAGE_INFO_TYPE_NORMAL ||
        !ReadFirmware((uint64_t)Info.LoadedImageProtocolInstance, &Image, sizeof Image))
      continue;
    uint64_t Base = (uint64_t)Image.ImageBase;
    if (Address < Base || Address - Base >= Image.ImageSize)
      continue;
    uint8_t Probe;
    const CHAR8 *Name =
        ReadFirmware(Base, &Probe, 1) ? InspectImageDebugName(Image.ImageBase) : nullptr;
    std::string Where = "image at " + host::Hex(Base, 0, host::HexStyle::Alternate) + "+" +
                        host::Hex(Address - Base, 0, host::HexStyle::Alternate);
    return Name != nullptr ? BaseName(Name) + " (" + Where + ")" : "an " + Where;
  }
  return {};
}

// The run stopped inside the stub's exception handler: the saved context
// of the exception it handles, or null.
const EFI_SYSTEM_CONTEXT_X64 *StoppedException(uint64_t *Vector) {
  UINT64 Current = 0;
  const EFI_SYSTEM_CONTEXT_X64 *Stopped = InspectStoppedContext(&Current);
  EFI_SYSTEM_CONTEXT_X64 Context;
  if (Stopped == nullptr || !ReadFirmware((uint64_t)Stopped, &Context, sizeof Context))
    return nullptr;
  *Vector = Current;
  return Stopped;
}

// Why start-up broke into the debugger, when the board asked for it.
std::string StartUpBreakReason(const Board &B) {
  if (!B.DiagHandOver)
    return "the board hands over no diagnostics record (DiagHandOver = false), so start-up "
           "breaks into the debugger";
  if ((B.DiagStubFlags & DIAG_STUB_BREAK_AT_START) != 0 ||
      (B.DiagDebugFeatureFlags & DIAG_FEATURE_BREAK_AT_START) != 0)
    return "the board's diagnostics record asks for a break at start-up";
  return {};
}

std::string MissingArchProtocols() {
  std::string Names;
  BOOLEAN Present = FALSE;
  for (UINTN I = 0; const CHAR8 *Name = InspectArchProtocol(I, &Present); ++I)
    if (!Present)
      Names += (Names.empty() ? "" : ", ") + std::string(Name);
  return Names;
}

// The live boot-log ring, oldest character first: the PanicRegion once
// start-up has switched to it, the record's early ring before.
bool ReadBootLog(const DIAG_RECORD &Record, std::string *Text) {
  const uint8_t *Ring;
  uint32_t Size;
  if (Record.PanicRegionPointer == 0) {
    Ring = Record.EarlyRing;
    Size = DIAG_EARLY_RING_SIZE;
  } else {
    DEBUG_REGION_TABLE Table;
    memcpy(&Table, Record.DebugRegionTable, sizeof Table);
    // The ring must be the one in this program's data that the table names.
    if (Table.Entries[0].Id != DEBUG_REGION_ID_PANIC_RING ||
        !InProgramImage(Table.Entries[0].Address, PANIC_REGION_RING_SIZE))
      return false;
    Ring = (const uint8_t *)(uintptr_t)Table.Entries[0].Address;
    Size = PANIC_REGION_RING_SIZE;
  }
  Text->clear();
  for (uint32_t I = Record.BootLogReadIndex % Size; I != Record.BootLogWriteIndex % Size;
       I = (I + 1) % Size)
    *Text += (char)Ring[I];
  return true;
}

void PrintBootLog(const DIAG_RECORD &Record, const Board &B) {
  // A log already echoed live on this program's output is not printed twice.
  if (Record.SerialAttached == 1 && B.Com1 == Com1Peer::Stdio)
    return;
  std::string Text;
  if (!ReadBootLog(Record, &Text))
    return;
  if (!Text.empty() && Text.back() != '\n')
    Text += '\n';
  // The header goes with the text, on the same stream.
  printf("dxe-emu: boot log (%zu bytes):\n", Text.size());
  fwrite(Text.data(), 1, Text.size(), stdout);
  fflush(stdout);
}

void PrintPostCodeWatch(const DIAG_RECORD &Record, Machine &M) {
  bool Armed = InspectPostCodeWatchArmed(&Record, M.Cpu().Dr[7]);
  fprintf(stderr, "dxe-emu: port-0x80 watch %s, last POST code 0x%08x\n",
          Armed ? "armed" : "not armed", (unsigned)Record.LastPostCode);
}

// The core's memory map in sum: pages in all and free, ranges, map key.
// FALSE when the core never seeded memory.
struct MapTotals {
  uint64_t Pages = 0, FreePages = 0;
  size_t Ranges = 0;
  UINTN Key = 0;
};
bool ReadMapTotals(MapTotals *T) {
  UINTN Size = 0, DescriptorSize = 0;
  UINT32 Version = 0;
  if (gInspectServices.GetMemoryMap(&Size, nullptr, &T->Key, &DescriptorSize, &Version) !=
      EFI_BUFFER_TOO_SMALL)
    return false;
  std::vector<uint8_t> Map(Size);
  if (gInspectServices.GetMemoryMap(&Size, (EFI_MEMORY_DESCRIPTOR *)Map.data(), &T->Key,
                                    &DescriptorSize, &Version) != EFI_SUCCESS ||
      DescriptorSize == 0)
    return false;
  T->Ranges = Size / DescriptorSize;
  for (size_t I = 0; I < T->Ranges; ++I) {
    auto *D = (const EFI_MEMORY_DESCRIPTOR *)(Map.data() + I * DescriptorSize);
    T->Pages += D->NumberOfPages;
    if (D->Type == EfiConventionalMemory)
      T->FreePages += D->NumberOfPages;
  }
  return true;
}

// What the core held when it handed over to the BDS (NoteMemoryAtBds).
struct BdsMemory {
  bool Noted = false;
  uint64_t PoolBytes = 0;      // in allocated pool blocks, their headers included
  uint64_t AllocatedPages = 0; // pages of the map not free (the pool's among them)
} gBdsMemory;

// What the core's memory map holds (its state stays in RAM and in the
// program's data, so the host reads it through the core's own
// GetMemoryMap). Nothing is printed when the core never seeded memory.
void PrintMemorySummary() {
  // A run that ended inside a map edit leaves the map half changed.
  if (!InspectMemoryReadable()) {
    fprintf(stderr, "dxe-emu: the run ended inside the core's memory lock: no memory summary\n");
    return;
  }
  MapTotals T;
  if (!ReadMapTotals(&T))
    return;
  fprintf(stderr,
          "dxe-emu: the core manages %llu KiB in %zu ranges: %llu KiB free, %llu KiB "
          "allocated (map key %llu)\n",
          (unsigned long long)T.Pages * 4, T.Ranges, (unsigned long long)T.FreePages * 4,
          (unsigned long long)(T.Pages - T.FreePages) * 4, (unsigned long long)T.Key);
  if (gBdsMemory.Noted)
    fprintf(stderr,
            "dxe-emu: at the hand-off to the BDS the core had %llu KiB of pages allocated, "
            "%llu KiB of it in pool blocks\n",
            (unsigned long long)gBdsMemory.AllocatedPages * 4,
            (unsigned long long)(gBdsMemory.PoolBytes + 1023) / 1024);
}

} // namespace

void NoteMemoryAtBds() {
  MapTotals T;
  if (!InspectMemoryReadable() || !ReadMapTotals(&T))
    return;
  gBdsMemory.Noted = true;
  gBdsMemory.AllocatedPages = T.Pages - T.FreePages;
  gBdsMemory.PoolBytes = InspectPoolBytesInUse();
}

namespace {

void PrintStatusCodes(Machine &M) {
  const std::vector<StatusCodeRecord> &Codes = M.StatusCodes();
  if (Codes.empty())
    return;
  fprintf(stderr, "dxe-emu: status codes (%zu):\n", Codes.size());
  for (const StatusCodeRecord &C : Codes)
    fprintf(stderr, "  %12.6f s  %s\n", (double)C.TimePs / (double)kPsPerSecond,
            DescribeStatusCode(C.Type, C.Value).c_str());
}

// Each panic record the SMC received from the firmware (the coprocessor's
// side of the hand-over), checked as the coprocessor would: magic, CRC-32,
// text length, headline.
void PrintPanicRecords(const BoardDevices &D) {
  for (const PanicStream &S : D.PanicLog->Streams()) {
    PanicRecordCheck C = CheckPanicRecord(S.Bytes);
    std::string Headline = C.Headline;
    if (!Headline.empty() && Headline.back() == '\n')
      Headline.pop_back();
    fprintf(stderr,
            "dxe-emu: the SMC received a panic record: %zu bytes in %u writes%s, %s, CRC %s, "
            "text %u bytes, \"%s\"\n",
            S.Bytes.size(), S.Chunks, S.End == PanicStreamEnd::Open ? " (unfinished)" : "",
            C.Magic ? "magic RRUA" : "no magic", C.CrcGood ? "good" : "bad", C.TextLength,
            host::Printable(Headline).c_str());
  }
}

} // namespace

std::string DescribeCodeAddress(uint64_t Address) {
  if (InProgramImage(Address, 1)) {
    Dl_info Info;
    if (dladdr((void *)Address, &Info) != 0 && Info.dli_sname != nullptr) {
      int Status = 0;
      char *Plain = abi::__cxa_demangle(Info.dli_sname, nullptr, nullptr, &Status);
      std::string Symbol =
          host::Printable(Status == 0 && Plain != nullptr ? Plain : Info.dli_sname);
      free(Plain);
      return "DxeCore (" + Symbol + "+" +
             host::Hex(Address - (uint64_t)Info.dli_saddr, 0, host::HexStyle::Alternate) + ")";
    }
    return "DxeCore";
  }
  std::string Image = DescribeImageAddress(Address);
  return Image.empty() ? "no known module" : Image;
}

RunResult ClassifyRunEnd(const RunResult &R, const Board &B) {
  // Only a run that stopped for good (a halt, or the time limit that ends a
  // wait nobody serves) is looked at: a reset, the BDS's report or the
  // watchdog ended it for its own reason.
  if (R.Kind != Outcome::Halt && R.Kind != Outcome::TimeLimit)
    return R;
  uint64_t Vector;
  if (const EFI_SYSTEM_CONTEXT_X64 *Context = StoppedException(&Vector)) {
    EFI_SYSTEM_CONTEXT_X64 Saved;
    ReadFirmware((uint64_t)Context, &Saved, sizeof Saved);
    char Where[64];
    snprintf(Where, sizeof Where, "at RIP 0x%016llx", (unsigned long long)Saved.Rip);
    std::string At = std::string(Where) + " in " + DescribeCodeAddress(Saved.Rip);
    if (Vector == kVectorDebug || Vector == kVectorBreakpoint) {
      std::string Reason = Vector == kVectorBreakpoint ? StartUpBreakReason(B) : "";
      // How to bring one, from where COM1's line goes now. On standard
      // input a limit given ends the wait whether or not the input ended:
      // which of the two left nobody to answer is said.
      const StdioPeer *Stdio =
          BoardDevicesInstalled() ? InstalledBoardDevices().Com1Stdio : nullptr;
      std::string Attach =
          Stdio != nullptr && !Stdio->InputEnded() && R.Kind == Outcome::TimeLimit
              ? "; " + R.Message +
                    " while COM1, this program's standard input, was still open: type g there "
                    "sooner, or give a longer --time-limit"
          : B.Com1 == Com1Peer::Stdio
              ? ". COM1 was this program's standard input, which ended: run it on a terminal "
                "and type g, or give COM1 a TCP peer (--com1 tcp:PORT) and connect a DebugLink "
                "client"
          : B.Com1 == Com1Peer::Tcp
              ? ". Attach one: connect a DebugLink client to COM1's TCP port"
              : ". Attach one: give COM1 a peer (--com1 tcp:PORT or stdio) and connect a "
                "DebugLink client";
      return RunResult{
          Outcome::DebuggerWait, (int)Vector,
          "the firmware stopped in its debug stub (" + VectorName(Vector) + ") " + At +
              " and waits for a debugger" + (Reason.empty() ? "" : "; " + Reason) + Attach +
              (B.DiagHandOver ? "" : "; or boot without stopping: DiagHandOver = true")};
    }
    return RunResult{Outcome::Exception, (int)Vector,
                     "exception " + std::to_string(Vector) + " (" + VectorName(Vector) + ") " + At};
  }
  if (R.Kind == Outcome::Halt && !InspectBdsInstalled()) {
    std::string Missing = MissingArchProtocols();
    return RunResult{R.Kind, R.Code,
                     "no BDS: " +
                         (Missing.empty() ? std::string("none was installed")
                                          : "architectural protocols missing: " + Missing) +
                         " (" + R.Message + ")"};
  }
  return R;
}

namespace {

// The reason the core gave in the boot log for refusing the volume at
// Base (its block layer names the address, its file-system layer the
// handle); empty when the log no longer holds it.
std::string RefusalInLog(uint64_t Base) {
  const DIAG_RECORD &Record = *InspectDiagRecord();
  std::string Log;
  if (Record.Signature != DIAG_RECORD_SIGNATURE || !ReadBootLog(Record, &Log))
    return {};
  std::vector<std::string> Prefixes = {
      "firmware volume at " + host::Hex(Base, 0, host::HexStyle::Alternate) + " refused: "};
  if (EFI_HANDLE Handle = VolumeBlockHandleAt(Base))
    Prefixes.push_back("firmware volume on handle " +
                       host::Hex((uint64_t)(uintptr_t)Handle, 0, host::HexStyle::Alternate) +
                       " refused: ");
  for (const std::string &Prefix : Prefixes) {
    size_t At = Log.rfind(Prefix);
    if (At == std::string::npos)
      continue;
    At += Prefix.size();
    size_t End = Log.find_first_of("\r\n", At);
    return host::Printable(Log.substr(At, End == std::string::npos ? End : End - At));
  }
  return {};
}

// The handle that already carries the device path the core gives the
// volume at Base, when the volume names itself in its extended header: the
// core installs a device path once, so a second volume of the same name
// gets no handle at all (its install answers Already Started) and the boot
// log says nothing of it. NULL when no handle carries it; *Name is the
// volume's name.
EFI_HANDLE HandleWithTheNameOf(const HandedVolume &Volume, EFI_GUID *Name) {
  EFI_FIRMWARE_VOLUME_HEADER Header;
  EFI_FIRMWARE_VOLUME_EXT_HEADER Ext;
  // The extended header is read only where it lies inside the volume.
  if (Volume.Length < sizeof Header || !ReadFirmware(Volume.Address, &Header, sizeof Header) ||
      Header.ExtHeaderOffset == 0 || Header.ExtHeaderOffset > Volume.Length ||
      sizeof Ext > Volume.Length - Header.ExtHeaderOffset ||
      !ReadFirmware(Volume.Address + Header.ExtHeaderOffset, &Ext, sizeof Ext))
    return nullptr;
  *Name = Ext.FvName;
  UINTN Count = 0;
  EFI_HANDLE *Handles = nullptr;
  if (gInspectServices.LocateHandleBuffer(ByProtocol, &gEfiDevicePathProtocolGuid, nullptr, &Count,
                                          &Handles) != EFI_SUCCESS)
    return nullptr;
  EFI_HANDLE Found = nullptr;
  for (UINTN I = 0; I < Count && Found == nullptr; ++I) {
    VOID *Path = nullptr;
    struct {
      MEDIA_FW_VOL_DEVICE_PATH Node;
      EFI_DEVICE_PATH_PROTOCOL End;
    } Read;
    if (gInspectServices.HandleProtocol(Handles[I], &gEfiDevicePathProtocolGuid, &Path) !=
            EFI_SUCCESS ||
        !ReadFirmware((uint64_t)(uintptr_t)Path, &Read, sizeof Read))
      continue;
    // Exactly one node, the volume's name, and the end.
    const EFI_DEVICE_PATH_PROTOCOL &N = Read.Node.Header;
    if (N.Type == MEDIA_DEVICE_PATH && N.SubType == MEDIA_PIWG_FW_VOL_DP &&
        (N.Length[0] | N.Length[1] << 8) == sizeof Read.Node &&
        memcmp(&Read.Node.FvName, Name, sizeof *Name) == 0 &&
        Read.End.Type == END_DEVICE_PATH_TYPE && Read.End.SubType == END_ENTIRE_DEVICE_PATH_SUBTYPE)
      Found = Handles[I];
  }
  gInspectServices.FreePool(Handles);
  return Found;
}

} // namespace

RunResult CheckBootVolumes(const RunResult &R, const Board &B, const HandOff &H) {
  // A run that already failed says why in its own words.
  const OutcomeInfo *Info = FindOutcome((int)R.Kind);
  if (Info == nullptr || !Info->BootedAsDesigned || B.FirmwareVolumes.empty() ||
      H.HobList == nullptr || !ProtocolDatabaseReadable())
    return R;
  const std::string Ended = " (the run ended: " + std::string(OutcomeName(R.Kind)) + ")";
  // A limit that came before the core had finished dispatching cut the run
  // short: the core may not have read the volumes or dispatched what they
  // hold, so only what it said or did counts against them then. Once it
  // has finished, the volumes are judged whole, whatever ended the run.
  const bool CutShort = R.Kind == Outcome::TimeLimit && !InspectDispatchFinished();
  // The volumes the earlier phase placed, in the order of the board's list.
  std::vector<HandedVolume> Volumes = HandedVolumes(H.HobList);
  auto Describe = [&](size_t I) {
    return "firmware volume '" + host::Printable(B.FirmwareVolumes[I]) + "' (" +
           B.OriginOf(kKeyFirmwareVolumes, I) + ", at " +
           host::Hex(Volumes[I].Base, 0, host::HexStyle::Alternate) + ")";
  };
  for (size_t I = 0; I < Volumes.size() && I < B.FirmwareVolumes.size(); ++I) {
    if (ProducedVolumeAt(Volumes[I].Base) != nullptr)
      continue;
    // Refused: the core's own reason, as its log gives it.
    if (std::string Why = RefusalInLog(Volumes[I].Base); !Why.empty())
      return RunResult{Outcome::BootFailed, 0,
                       "the core refused " + Describe(I) + ": " + Why + Ended};
    EFI_GUID Name;
    if (EFI_HANDLE Twin = HandleWithTheNameOf(Volumes[I], &Name)) {
      std::string Holder =
          "handle " + host::Hex((uint64_t)(uintptr_t)Twin, 0, host::HexStyle::Alternate);
      for (size_t J = 0; J < Volumes.size() && J < B.FirmwareVolumes.size(); ++J)
        if (J != I && VolumeBlockHandleAt(Volumes[J].Base) == Twin)
          Holder = Describe(J);
      return RunResult{Outcome::BootFailed, 0,
                       "the core did not produce " + Describe(I) + ": its device path, FvName(" +
                           host::GuidText(Name) + "), is already that of " + Holder +
                           ", and a device path is installed once (Already Started)" + Ended};
    }
    // Nothing shows that the core got to the volume: the limit came first.
    if (CutShort)
      return R;
    return RunResult{Outcome::BootFailed, 0,
                     "the core did not produce " + Describe(I) +
                         " and its boot log gives no reason" + Ended};
  }
  // A file of them that is broken (a corrupt image, say) is a broken volume.
  std::vector<std::string> Broken = BrokenFiles();
  if (!Broken.empty())
    return RunResult{Outcome::BootFailed, 0,
                     "the firmware volumes given hold a broken " + Broken[0] +
                         (Broken.size() > 1 ? " (and " + std::to_string(Broken.size() - 1) +
                                                  " more, see the dispatch table)"
                                            : "") +
                         Ended};
  // Sound files that never ran are no failure by themselves, but the final
  // line says how many, naming the first, once the core has dispatched all
  // the volumes hold.
  std::string NeverRan;
  if (std::vector<std::string> Idle =
          InspectDispatchFinished() ? FilesThatNeverRan() : std::vector<std::string>();
      !Idle.empty())
    NeverRan = "; " + std::to_string(Idle.size()) + (Idle.size() == 1 ? " file" : " files") +
               " of the volumes never ran: " + Idle[0];
  // The BDS may simply not have come yet when the limit ended the run.
  if (!InspectBdsInstalled() && !CutShort) {
    std::string Missing = MissingArchProtocols();
    return RunResult{Outcome::BootFailed, 0,
                     "the firmware volumes given brought no BDS: " +
                         (Missing.empty() ? std::string("none was installed")
                                          : "architectural protocols missing: " + Missing) +
                         NeverRan + Ended};
  }
  return RunResult{R.Kind, R.Code, R.Message + NeverRan};
}

void PrintRunReport(Machine &M, const Board &B, const HandOff &H, const std::string &Capture) {
  const DIAG_RECORD &Record = *InspectDiagRecord();
  if (Record.Signature == DIAG_RECORD_SIGNATURE) {
    PrintBootLog(Record, B);
    PrintPostCodeWatch(Record, M);
  }
  // What the dispatcher found and what became of each file.
  for (const std::string &Line : DescribeDispatch())
    fprintf(stderr, "dxe-emu: %s\n", Line.c_str());
  PrintMemorySummary();
  // The core keeps its own copy of the hand-off once its GCD maps exist.
  PrintVolumes(InspectHobList() != nullptr ? InspectHobList() : H.HobList);
  PrintImageReport(B.RamBase, B.RamSize);
  PrintChipsetReport();
  // The ACPI tables the platform published, the NHLT with its endpoints.
  for (const std::string &Line : standins::DescribeAcpiTables())
    fprintf(stderr, "dxe-emu: %s\n", Line.c_str());
  PrintStatusCodes(M);
  // The board's PCI functions (the network controller among them) with
  // their ids, BAR 0 as the PCI bus placed it, and device path.
  for (const std::string &Line : standins::DescribePciDevices())
    fprintf(stderr, "dxe-emu: %s\n", Line.c_str());
  if (BoardDevicesInstalled())
    PrintPanicRecords(InstalledBoardDevices());
  // The RAM disks a recovery boot made and destroyed, and how the boot ended.
  for (const std::string &Line : standins::DescribeRecovery())
    fprintf(stderr, "dxe-emu: %s\n", Line.c_str());
  // The steps of the BDS's network bring-up, and the capture.
  for (const std::string &Line : standins::NetworkUpReport())
    fprintf(stderr, "dxe-emu: network: %s\n", Line.c_str());
  if (!Capture.empty() && B.Nic.Present && BoardDevicesInstalled()) {
    const NetLink &Link = InstalledBoardDevices().Nic->Link();
    if (Link.CaptureError().empty())
      fprintf(stderr, "dxe-emu: %zu frames captured in %s\n", Link.FramesCaptured(),
              host::Printable(Capture).c_str());
    else
      fprintf(stderr, "dxe-emu: --pcap: the capture in %s stopped after %zu of %zu frames: %s\n",
              host::Printable(Capture).c_str(), Link.FramesCaptured(), Link.Frames().size(),
              host::Printable(Link.CaptureError()).c_str());
  }
  // The SMBIOS records by type and the variables the store holds.
  PrintPlatformReport();
}

void PrintFinalLine(const RunResult &R, uint64_t VirtualPs, double WallSeconds) {
  if (R.Kind == Outcome::Config) {
    fprintf(stderr, "dxe-emu: %s\n", host::Printable(R.Message, 4096).c_str());
  } else {
    fprintf(stderr, "dxe-emu: %s: %s (virtual time %.6f s, wall time %.3f s)\n",
            OutcomeName(R.Kind), host::Printable(R.Message, 4096).c_str(),
            (double)VirtualPs / (double)kPsPerSecond, WallSeconds);
  }
  fflush(stderr);
}

} // namespace emu
