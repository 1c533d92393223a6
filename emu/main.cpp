// dxe-emu: boots the firmware on the virtual board.
//
//   dxe-emu boot [--board FILE] [--fv FILE]... [--com1 none|stdio|tcp:PORT]
//                [--time-limit DURATION] [--pcap FILE] [--trace]
//
// The exit status says how the run ended (see emu::Outcome); one line on
// standard error says it in words.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "DiagRecord.h"
#include "core/DxeMain.h"
#include "core/Memory.h"
#include "emu/ChipsetReport.h"
#include "emu/ImageReport.h"
#include "emu/machine/Board.h"
#include "emu/machine/Machine.h"
#include "emu/prephase/Prephase.h"
#include "emu/VolumeListing.h"
#include "emu/standins/ChipsetStandIns.h"
#include "emu/standins/HostFiles.h"
#include "emu/standins/ImageServices.h"
#include "emu/standins/NetworkClient.h"
#include "emu/standins/PciBus.h"
#include "emu/standins/PlatformDataStandIn.h"
#include "emu/standins/RecoveryStandIns.h"

namespace {

extern "C" char __executable_start[];
extern "C" char _end[];

// After the run: the boot log as the core left it in its diagnostics ring.
// The host finds it as a debugger would: the DiagRecordHob holds the
// core's record address (the core writes it there at start-up), and the
// record's debug-region table names the ring. Every address is checked to
// lie in this program's image, where the native core keeps its data.
void PrintBootLog(const emu::HandOff &H, const emu::Board &B, emu::Machine &M) {
  static const EFI_GUID Guid = DIAG_RECORD_HOB_GUID;
  auto InImage = [](uint64_t Address, uint64_t Size) {
    return Address >= (uint64_t)__executable_start && Address <= (uint64_t)_end &&
           Size <= (uint64_t)_end - Address;
  };
  const uint8_t *Hob = (const uint8_t *)H.HobList;
  const DIAG_RECORD *Record = nullptr;
  for (int Count = 0; Hob != nullptr && Count < 0x10000; ++Count) {
    auto *Header = (const EFI_HOB_GENERIC_HEADER *)Hob;
    if (Header->HobType == EFI_HOB_TYPE_END_OF_HOB_LIST || Header->HobLength < 8)
      break;
    if (Header->HobType == EFI_HOB_TYPE_GUID_EXTENSION && Header->HobLength >= 0x1C &&
        memcmp(&((const EFI_HOB_GUID_TYPE *)Hob)->Name, &Guid, sizeof Guid) == 0) {
      uint32_t Address;
      memcpy(&Address, Hob + 0x18, sizeof Address);
      if (InImage(Address, sizeof(DIAG_RECORD)))
        Record = (const DIAG_RECORD *)(uintptr_t)Address;
      break;
    }
    Hob += Header->HobLength;
  }
  if (Record == nullptr || Record->Signature != DIAG_RECORD_SIGNATURE ||
      Record->PanicRegionPointer == 0)
    return;
  DEBUG_REGION_TABLE Table;
  memcpy(&Table, Record->DebugRegionTable, sizeof Table);
  if (Table.Entries[0].Id != DEBUG_REGION_ID_PANIC_RING ||
      !InImage(Table.Entries[0].Address, PANIC_REGION_RING_SIZE))
    return;
  // A log already echoed live on this terminal is not printed twice.
  if (Record->SerialAttached == 1 && B.Com1 == emu::Com1Peer::Stdio)
    return;
  const uint8_t *Ring = (const uint8_t *)(uintptr_t)Table.Entries[0].Address;
  std::string Text;
  for (uint32_t I = Record->BootLogReadIndex % PANIC_REGION_RING_SIZE;
       I != Record->BootLogWriteIndex % PANIC_REGION_RING_SIZE;
       I = (I + 1) % PANIC_REGION_RING_SIZE)
    Text += (char)Ring[I];
  if (!Text.empty() && Text.back() != '\n')
    Text += '\n';
  fprintf(stderr, "dxe-emu: boot log (%zu bytes):\n", Text.size());
  fflush(stderr);
  fwrite(Text.data(), 1, Text.size(), stdout);
  fflush(stdout);
  // The POST-code watch: hardware slot 3 of the record, enabled in DR7.
  HARDWARE_BREAKPOINT_SLOT Watch = Record->HardwareBreakpointSlots[3].Slot;
  bool Armed = Watch.Armed && Watch.Type == DIAG_BREAKPOINT_TYPE_IO && Watch.Address == 0x80 &&
               Dr7SlotEnabled(M.Cpu().Dr[7], 3);
  fprintf(stderr, "dxe-emu: port-0x80 watch %s, last POST code 0x%08x\n",
          Armed ? "armed" : "not armed", (unsigned)Record->LastPostCode);
}

// After the run: what the core's memory map holds (its state stays in RAM
// and in the program's data, so the host reads it through the core's own
// GetMemoryMap). Nothing is printed when the core never seeded memory.
void PrintMemorySummary() {
  // A run that ended inside a map edit leaves the map half changed.
  if (gMemoryLock.State != CORE_LOCK_RELEASED) {
    fprintf(stderr, "dxe-emu: the run ended inside the core's memory lock: no memory summary\n");
    return;
  }
  UINTN Size = 0, Key = 0, DescriptorSize = 0;
  UINT32 Version = 0;
  if (GetMemoryMap(&Size, nullptr, &Key, &DescriptorSize, &Version) != EFI_BUFFER_TOO_SMALL)
    return;
  std::vector<uint8_t> Map(Size);
  if (GetMemoryMap(&Size, (EFI_MEMORY_DESCRIPTOR *)Map.data(), &Key, &DescriptorSize, &Version) !=
      EFI_SUCCESS)
    return;
  uint64_t Total = 0, Free = 0;
  size_t Count = Size / DescriptorSize;
  for (size_t I = 0; I < Count; ++I) {
    auto *D = (const EFI_MEMORY_DESCRIPTOR *)(Map.data() + I * DescriptorSize);
    Total += D->NumberOfPages;
    if (D->Type == EfiConventionalMemory)
      Free += D->NumberOfPages;
  }
  fprintf(stderr,
          "dxe-emu: the core manages %llu KiB in %zu ranges: %llu KiB free, %llu KiB "
          "allocated (map key %llu)\n",
          (unsigned long long)Total * 4, Count, (unsigned long long)Free * 4,
          (unsigned long long)(Total - Free) * 4, (unsigned long long)Key);
}

// After the run: the status codes the firmware reported, oldest first.
void PrintStatusCodes(emu::Machine &M) {
  const std::vector<emu::StatusCodeRecord> &Codes = M.StatusCodes();
  if (Codes.empty())
    return;
  std::string Line;
  for (const emu::StatusCodeRecord &C : Codes) {
    char Item[64];
    const char *Kind = (C.Type & 0xFF) == 1 ? "progress" : (C.Type & 0xFF) == 2 ? "error" : "debug";
    snprintf(Item, sizeof Item, "%s%s 0x%08x", Line.empty() ? "" : ", ", Kind, (unsigned)C.Value);
    Line += Item;
  }
  fprintf(stderr, "dxe-emu: status codes: %s\n", Line.c_str());
}

// After the run: the board's PCI functions (the network controller among
// them) with their ids, BAR 0 as the PCI bus placed it, and device path.
void PrintPciDevices() {
  for (const std::string &Line : emu::standins::DescribePciDevices())
    fprintf(stderr, "dxe-emu: %s\n", Line.c_str());
}

// After the run: each panic record the SMC received from the firmware
// (the coprocessor's side of the hand-over), checked as the coprocessor
// would: magic, CRC-32, text length, headline.
void PrintPanicRecords(const emu::BoardDevices &D) {
  for (const emu::PanicStream &S : D.PanicLog->Streams()) {
    emu::PanicRecordCheck C = emu::CheckPanicRecord(S.Bytes);
    std::string Headline = C.Headline;
    if (!Headline.empty() && Headline.back() == '\n')
      Headline.pop_back();
    fprintf(stderr,
            "dxe-emu: the SMC received a panic record: %zu bytes in %u writes%s, %s, CRC %s, "
            "text %u bytes, \"%s\"\n",
            S.Bytes.size(), S.Chunks, S.End == emu::PanicStreamEnd::Open ? " (unfinished)" : "",
            C.Magic ? "magic RRUA" : "no magic", C.CrcGood ? "good" : "bad", C.TextLength,
            Headline.c_str());
  }
}

// After the run: the RAM disks a recovery boot made and destroyed, and how
// the boot ended.
void PrintRecovery() {
  for (const std::string &Line : emu::standins::DescribeRecovery())
    fprintf(stderr, "dxe-emu: %s\n", Line.c_str());
}

// After the run: the steps of the BDS's network bring-up, and the capture.
void PrintNetwork(const emu::Board &B, const std::string &Capture) {
  for (const std::string &Line : emu::standins::NetworkUpReport())
    fprintf(stderr, "dxe-emu: network: %s\n", Line.c_str());
  if (!Capture.empty() && B.Nic.Present)
    fprintf(stderr, "dxe-emu: %zu frames captured in %s\n",
            emu::InstalledBoardDevices().Nic->Link().Frames().size(), Capture.c_str());
}

int Usage() {
  fprintf(stderr, "usage: dxe-emu boot [--board FILE] [--fv FILE]... "
                  "[--com1 none|stdio|tcp:PORT] [--time-limit DURATION] [--pcap FILE] "
                  "[--trace]\n");
  return (int)emu::Outcome::Config;
}

// A run that waits for something nobody brings (a debugger, with no peer
// on COM1) ends after this much virtual time unless the board or
// --time-limit says otherwise.
constexpr uint64_t kDefaultTimeLimitPs = 60 * emu::kPsPerSecond;

} // namespace

int main(int Argc, char **Argv) {
  if (Argc < 2 || strcmp(Argv[1], "boot") != 0)
    return Usage();
  emu::Board B;
  std::string Error;
  std::vector<std::string> Volumes;
  std::string Com1, TimeLimit;
  std::string Capture;
  bool Trace = false;
  for (int I = 2; I < Argc; ++I) {
    std::string A = Argv[I];
    bool HasValue = I + 1 < Argc;
    if (A == "--board" && HasValue) {
      if (!emu::LoadBoardFile(Argv[++I], &B, &Error)) {
        fprintf(stderr, "dxe-emu: %s\n", Error.c_str());
        return (int)emu::Outcome::Config;
      }
    } else if (A == "--fv" && HasValue) {
      Volumes.push_back(Argv[++I]);
    } else if (A == "--com1" && HasValue) {
      Com1 = Argv[++I];
    } else if (A == "--time-limit" && HasValue) {
      TimeLimit = Argv[++I];
    } else if (A == "--pcap" && HasValue) {
      Capture = Argv[++I];
    } else if (A == "--trace") {
      Trace = true;
    } else {
      return Usage();
    }
  }
  if (!Volumes.empty())
    B.FirmwareVolumes = Volumes;
  if (!Com1.empty() && !emu::ParseBoard("Com1 = " + Com1, "--com1", &B, &Error)) {
    fprintf(stderr, "dxe-emu: %s\n", Error.c_str());
    return (int)emu::Outcome::Config;
  }
  if (!TimeLimit.empty() &&
      !emu::ParseBoard("TimeLimit = " + TimeLimit, "--time-limit", &B, &Error)) {
    fprintf(stderr, "dxe-emu: %s\n", Error.c_str());
    return (int)emu::Outcome::Config;
  }
  if (!B.TimeLimitPs)
    B.TimeLimitPs = kDefaultTimeLimitPs;
  if (Trace)
    B.Trace = true;

  emu::Machine &M = emu::Machine::Create(B.TscHz);
  M.SetTracing(B.Trace);
  if (emu::TryInstallBoardDevices(M, B, &Error) == nullptr) {
    fprintf(stderr, "dxe-emu: %s\n", Error.c_str());
    return (int)emu::Outcome::Config;
  }
  // What the platform's stand-ins serve comes from the board too.
  emu::standins::ConfigurePciBus(B.PciMmioBase, B.PciMmioSize);
  emu::standins::ConfigureNetworkClient(B); // its boot action comes first
  emu::standins::ConfigureRecoveryStandIns(B);
  if (!emu::standins::ConfigurePlatformData(B, &Error) ||
      !emu::standins::ConfigureKeyStore(B.TrustedKeyPolicy, B.TrustedKeys, &Error)) {
    fprintf(stderr, "dxe-emu: %s\n", Error.c_str());
    return (int)emu::Outcome::Config;
  }
  emu::standins::ConfigureBoardFileSystem(B.FileSystemFolder);
  emu::standins::ConfigureChipsetStandIns(B.Chipset.StandIns);
  // The wire, captured.
  if (!Capture.empty()) {
    if (!B.Nic.Present) {
      fprintf(stderr, "dxe-emu: --pcap: the board has no network controller\n");
      return (int)emu::Outcome::Config;
    }
    if (!emu::InstalledBoardDevices().Nic->Link().StartCapture(Capture, &Error)) {
      fprintf(stderr, "dxe-emu: %s\n", Error.c_str());
      return (int)emu::Outcome::Config;
    }
  }
  emu::HandOff H;
  emu::RunResult R = emu::BootBoard(M, B, DxeMain, &H);
  PrintBootLog(H, B, M);
  PrintMemorySummary();
  emu::PrintVolumes(gDxeHobList != nullptr ? gDxeHobList : H.HobList);
  emu::PrintImageReport();
  emu::PrintChipsetReport();
  PrintStatusCodes(M);
  PrintPciDevices();
  PrintPanicRecords(emu::InstalledBoardDevices());
  PrintRecovery();
  PrintNetwork(B, Capture);
  fprintf(stderr, "dxe-emu: %s: %s\n", emu::OutcomeName(R.Kind), R.Message.c_str());
  return (int)R.Kind;
}
