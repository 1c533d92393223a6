// The earlier-phase stand-in.
#include "emu/prephase/Prephase.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "emu/bridge/Bridge.h"
#include "emu/devices/Uart16550.h"
#include "emu/machine/HostFile.h"
#include "tools/common/Text.h"
#include "emu/machine/Ram.h"
#include "DiagRecord.h"
#include "emu/prephase/ChipsetHobs.h"
#include "emu/prephase/HobBuilder.h"
#include "emu/prephase/BoardHobs.h"
#include "emu/standins/StandIns.h"
#include "emu/standins/shim/StandInEntries.h"
#include "hw/FlashLayout.h"
#include "hw/PchRegisters.h"
#include "hw/Pci.h"
#include "hw/SmcRegisters.h"
#include "lib/hal/Hal.h"
#include "uefi/Guids.h"
#include "uefi/PiFirmwareVolume.h"

// Hooks points at two host functions, called with Hooks on the new stack
// before the entry and after it returns (CallOnStack.S).
extern "C" void CallOnStack(void *Entry, void *Argument, uint64_t StackTop, void *Hooks);
extern "C" char __executable_start[];
extern "C" char _end[];

namespace emu {

namespace {

const EFI_GUID kStackGuid = EFI_HOB_MEMORY_ALLOC_STACK_GUID;
const EFI_GUID kMachineTableGuid = HAL_MACHINE_TABLE_HOB_GUID;
const EFI_GUID kDiagRecordHobGuid = DIAG_RECORD_HOB_GUID;

// Resource attributes: present, initialised, tested and the cacheability
// the memory supports.
constexpr uint32_t kTestedMemory =
    EFI_RESOURCE_ATTRIBUTE_PRESENT | EFI_RESOURCE_ATTRIBUTE_INITIALIZED |
    EFI_RESOURCE_ATTRIBUTE_TESTED | EFI_RESOURCE_ATTRIBUTE_UNCACHEABLE |
    EFI_RESOURCE_ATTRIBUTE_WRITE_COMBINEABLE | EFI_RESOURCE_ATTRIBUTE_WRITE_THROUGH_CACHEABLE |
    EFI_RESOURCE_ATTRIBUTE_WRITE_BACK_CACHEABLE;
constexpr uint32_t kDeviceMemory = EFI_RESOURCE_ATTRIBUTE_PRESENT |
                                   EFI_RESOURCE_ATTRIBUTE_INITIALIZED |
                                   EFI_RESOURCE_ATTRIBUTE_UNCACHEABLE;

struct Window {
  uint32_t Type;
  uint64_t Base, Size;
};

// Memory-mapped windows of the board outside RAM.
const Window kWindows[] = {
    // PCIe configuration space
    {EFI_RESOURCE_MEMORY_MAPPED_IO, PCI_EXPRESS_BASE, PCI_EXPRESS_SIZE},
    // chipset sideband window
    {EFI_RESOURCE_MEMORY_MAPPED_IO, PCH_SIDEBAND_BASE, 0x01000000},
    // PMC and SPI controller BARs
    {EFI_RESOURCE_MEMORY_MAPPED_IO, PCH_PWRM_BASE, 0x00020000},
    // SMC mailbox (alternate base)
    {EFI_RESOURCE_MEMORY_MAPPED_IO, SMC_MAILBOX_BASE_ALTERNATE, 0x00010000},
    // I/O APIC
    {EFI_RESOURCE_MEMORY_MAPPED_IO, 0xFEC00000, 0x00001000},
    // HPET and chipset registers
    {EFI_RESOURCE_MEMORY_MAPPED_IO, 0xFED00000, 0x00100000},
    // local APIC
    {EFI_RESOURCE_MEMORY_MAPPED_IO, 0xFEE00000, 0x00100000},
    // SMC mailbox
    {EFI_RESOURCE_MEMORY_MAPPED_IO, SMC_MAILBOX_BASE_DEFAULT, 0x00100000},
    // flash
    {EFI_RESOURCE_FIRMWARE_DEVICE, FLASH_BASE, FLASH_SIZE},
};

// Where a volume may lie: at the alignment its header asks for (2 to the
// exponent in Attributes bits 16-20, unless the alignment is only a hint),
// on a page at least. Bytes that are no volume header ask for a page.
uint64_t VolumeAlignment(const std::vector<uint8_t> &Volume) {
  constexpr size_t kSignature = 0x28, kAttributes = 0x2C, kFixedHeader = 0x40;
  constexpr uint64_t kPage = 4096;
  uint32_t Signature, Attributes;
  if (Volume.size() < kFixedHeader)
    return kPage;
  memcpy(&Signature, Volume.data() + kSignature, sizeof Signature);
  memcpy(&Attributes, Volume.data() + kAttributes, sizeof Attributes);
  if (Signature != EFI_FVH_SIGNATURE || (Attributes & EFI_FVB2_WEAK_ALIGNMENT) != 0)
    return kPage;
  uint64_t Alignment = 1ULL << ((Attributes & EFI_FVB2_ALIGNMENT) >> EFI_FVB2_ALIGNMENT_SHIFT);
  return Alignment < kPage ? kPage : Alignment;
}

constexpr char kEarlyLog[] = "PEI: memory initialised, handing off to the DXE core\n";

// The earlier phase's diagnostics record: its boot log so far and the
// debug flags the board asks for.
void FillEarlyDiagRecord(DIAG_RECORD *R, const Board &B) {
  memset(R, 0, sizeof *R);
  R->Signature = DIAG_RECORD_SIGNATURE;
  R->Version = DIAG_RECORD_VERSION;
  // The earlier phase reads the flash marker as the core does: the core
  // takes its record whole, this flag with it.
  R->DevelopmentRom = B.DevelopmentRom ? 1 : 0;
  R->StubFlags = B.DiagStubFlags;
  R->DebugFeatureFlags = B.DiagDebugFeatureFlags;
  R->SerialAttached = B.SerialAttachedAtHandOver() ? 1 : 0;
  R->ReadWindowHigh = ~0ULL;
  R->PanicHandoverFlags = 1;
  R->DebugPrintMask = 0x80000000;
  memcpy(R->EarlyRing, kEarlyLog, sizeof kEarlyLog - 1);
  R->BootLogWriteIndex = sizeof kEarlyLog - 1;
  R->BootLogReadIndex = 0;
}

// With a terminal attached the earlier phase echoed its log on COM1 as it
// wrote it, each line feed followed by a carriage return as the core's
// echo does: a client on the line sees the boot log from its first byte.
void EchoEarlyLog(Machine &M) {
  for (const char *P = kEarlyLog; *P != '\0'; ++P) {
    M.Ports().Write(COM1_BASE, 1, (uint8_t)*P);
    if (*P == '\n')
      M.Ports().Write(COM1_BASE, 1, '\r');
  }
}

const char *const kVolumeWhat = "firmware volume";

uint64_t PageRounded(uint64_t Bytes) {
  return (Bytes + kBoardPageSize - 1) / kBoardPageSize * kBoardPageSize;
}

std::string VolumeOrigin(const Board &B, size_t I) {
  return B.OriginOf(kKeyFirmwareVolumes, I);
}

std::string VolumesTooLarge(const Board &B, size_t I) {
  return VolumeOrigin(B, I) + ": firmware volume '" + host::Printable(B.FirmwareVolumes[I]) +
         "' does not fit: the volumes take more than the " +
         FormatBytes(MaxVolumeBytes(B.RamSize)) + " that RAM of " + FormatBytes(B.RamSize) +
         " leaves for them";
}

std::string RamTooSmall(const Board &B, uint64_t AreaSize) {
  return B.OriginOf(kKeyRamSize) + ": RAM of " + FormatBytes(B.RamSize) +
         " is too small for the earlier phase's hand-off area of " + FormatBytes(AreaSize) +
         " (at most half of RAM)";
}

// Reads the board's volumes, after CheckBoardHandOff: a file that changed
// since is checked again as it is read.
bool ReadVolumes(const Board &B, std::vector<std::vector<uint8_t>> *Volumes, uint64_t *VolumeBytes,
                 std::string *Error) {
  if (!CheckBoardHandOff(B, Error))
    return false;
  const uint64_t Room = MaxVolumeBytes(B.RamSize);
  const InputFileRule Rule = {kVolumeWhat, Room, false};
  *VolumeBytes = 0;
  for (size_t I = 0; I < B.FirmwareVolumes.size(); ++I) {
    std::vector<uint8_t> Bytes;
    std::string Why;
    if (!ReadInputFile(B.FirmwareVolumes[I], Rule, &Bytes, &Why)) {
      *Error = VolumeOrigin(B, I) + ": " + Why;
      return false;
    }
    // Room for the volume and for the alignment it may need; a file may
    // also have grown since its size was looked at.
    uint64_t Alignment = VolumeAlignment(Bytes);
    uint64_t Pages = PageRounded(Bytes.size()) + (Alignment > kBoardPageSize ? Alignment : 0);
    if (Pages > Room - *VolumeBytes) {
      *Error = VolumesTooLarge(B, I);
      return false;
    }
    *VolumeBytes += Pages;
    Volumes->push_back(std::move(Bytes));
  }
  return true;
}

// Descriptors of the earlier phase's GDT (limit 0x47). Entries 0x28 and
// 0x30 stay empty: the host's selectors 0x2B and 0x33, read as byte
// offsets, take their base bytes from them (and from byte 2 of 0x38).
constexpr uint64_t kGdtCode32 = 0x00CF9A000000FFFFULL;
constexpr uint64_t kGdtData = 0x00CF92000000FFFFULL;
constexpr uint64_t kGdtCode64 = 0x00AF9A000000FFFFULL;
constexpr uint64_t kGdt[] = {0, kGdtCode32, kGdtData, kGdtData, 0, 0, 0, kGdtCode64, kGdtData};
constexpr uint16_t kGdtLimit = sizeof kGdt - 1;
static_assert(kGdtLimit == 0x47);

} // namespace

void PlaceGdt(Machine &M, uint64_t Address) {
  memcpy((void *)Address, kGdt, sizeof kGdt);
  M.Cpu().Gdtr = IA32_DESCRIPTOR{kGdtLimit, Address};
}

bool CheckBoardHandOff(const Board &B, std::string *Error) {
  if (uint64_t Area = HandOffAreaSize(0); Area > B.RamSize / 2) {
    *Error = RamTooSmall(B, Area);
    return false;
  }
  const uint64_t Room = MaxVolumeBytes(B.RamSize);
  const InputFileRule Rule = {kVolumeWhat, Room, false};
  uint64_t Total = 0;
  for (size_t I = 0; I < B.FirmwareVolumes.size(); ++I) {
    uint64_t Size;
    std::string Why;
    if (!CheckInputFile(B.FirmwareVolumes[I], Rule, &Size, &Why)) {
      *Error = VolumeOrigin(B, I) + ": " + Why;
      return false;
    }
    // Together the volumes must fit in the hand-off area.
    if (PageRounded(Size) > Room - Total) {
      *Error = VolumesTooLarge(B, I);
      return false;
    }
    Total += PageRounded(Size);
  }
  return true;
}

bool BuildBoardHandOff(Machine &M, const Board &B, DxeEntryPoint Entry, HandOff *Out,
                       std::string *Error) {
  std::vector<std::vector<uint8_t>> Volumes;
  uint64_t VolumeBytes = 0;
  if (!ReadVolumes(B, &Volumes, &VolumeBytes, Error))
    return false;

  // The hand-off area sits at the top of RAM: HOBs, the stack, the
  // earlier phase's record and the volumes it placed in memory.
  uint64_t AreaSize = HandOffAreaSize(VolumeBytes);
  if (AreaSize > B.RamSize / 2) {
    *Error = RamTooSmall(B, AreaSize);
    return false;
  }
  uint64_t Top = B.RamBase + B.RamSize;
  HobBuilder H(Top - AreaSize, Top, B.BootMode);

  H.AddCpu(39, 16);
  H.AddResource(EFI_RESOURCE_SYSTEM_MEMORY, kTestedMemory, B.RamBase, B.RamSize);
  for (const Window &W : kWindows)
    H.AddResource(W.Type, kDeviceMemory, W.Base, W.Size);
  H.AddResource(EFI_RESOURCE_IO,
                EFI_RESOURCE_ATTRIBUTE_PRESENT | EFI_RESOURCE_ATTRIBUTE_INITIALIZED, 0, 0x10000);

  // The native core's code and data: no PE header lies there.
  uint64_t CoreBase = (uint64_t)__executable_start & ~0xFFFULL;
  uint64_t CoreEnd = ((uint64_t)_end + 0xFFF) & ~0xFFFULL;
  H.AddModule(kDxeCoreFileGuid, CoreBase, CoreEnd - CoreBase, (uint64_t)Entry);

  Out->StackBase = H.AllocatePages(kStackPages, EfiBootServicesData, &kStackGuid);
  Out->StackTop = Out->StackBase + kStackPages * 4096;

  PlaceGdt(M, H.AllocatePages(1, EfiBootServicesData));

  const HAL_MACHINE_TABLE *Table = M.HalTable();
  uint64_t TableAddress = (uint64_t)Table;
  H.AddGuid(kMachineTableGuid, &TableAddress, sizeof TableAddress);
  AddPlatformHobs(H, B);

  // Where each stand-in group's shim finds the group's native entry.
  std::vector<STAND_IN_ENTRY> Entries;
  for (size_t I = 0; I < standins::kStandInGroupCount; ++I)
    Entries.push_back(
        {standins::kStandInGroups[I].File, (uint64_t)(uintptr_t)standins::kStandInGroups[I].Entry});
  H.AddGuid(gStandInEntriesHobGuid, Entries.data(),
            (uint16_t)(Entries.size() * sizeof(STAND_IN_ENTRY)));

  Out->EarlyDiagRecord = 0;
  if (B.DiagHandOver) {
    uint64_t Record = H.AllocatePages(2, EfiBootServicesData);
    FillEarlyDiagRecord((DIAG_RECORD *)Record, B);
    if (B.SerialAttachedAtHandOver())
      EchoEarlyLog(M);
    uint32_t Address32 = (uint32_t)Record;
    H.AddGuid(kDiagRecordHobGuid, &Address32, sizeof Address32);
    Out->EarlyDiagRecord = Record;
  }

  AddChipsetHobs(H, B.Chipset.Hobs);

  // Each volume in pages of its own, aligned as its header asks and then
  // read-only, as flash is: the firmware reads its volumes in place.
  for (size_t I = 0; I < Volumes.size(); ++I) {
    const std::vector<uint8_t> &V = Volumes[I];
    uint64_t Pages = (V.size() + 0xFFF) / 4096;
    uint64_t Base = H.AllocatePages(Pages, EfiBootServicesData, nullptr, VolumeAlignment(V));
    std::string Shown = "firmware volume '" + host::Printable(B.FirmwareVolumes[I]) + "'";
    if (Base == 0) {
      *Error = VolumeOrigin(B, I) + ": no room for " + Shown;
      return false;
    }
    memcpy((void *)Base, V.data(), V.size());
    if (!WriteProtectRam(Base, Pages * 4096)) {
      *Error = VolumeOrigin(B, I) + ": cannot write-protect " + Shown;
      return false;
    }
    H.AddFirmwareVolume(Base, V.size());
  }

  Out->HobList = H.Finish();
  return true;
}

namespace {

// The host code on the RAM stack on both sides of the core's entry: the
// switches are announced (to AddressSanitizer) there. CallOnStack calls the
// two hooks, which it finds first in the record.
struct StackHooks {
  void (*Arrived)(StackHooks *);
  void (*Leaving)(StackHooks *);
  Machine *M;
};

} // namespace

RunResult RunOnStack(Machine &M, DxeEntryPoint Entry, void *HobList, uint64_t StackBase,
                     uint64_t StackTop) {
  return M.EnterRun(
      [&] {
        StackHooks Hooks{[](StackHooks *H) { H->M->ArriveOnRunStack(); },
                         [](StackHooks *H) { H->M->ReturnToHostStack(); }, &M};
        M.LeaveHostStack((const void *)StackBase, StackTop - StackBase);
        // Leave the top quadword of the stack free: the core records the
        // system table's address there.
        CallOnStack((void *)Entry, HobList, StackTop - 64, &Hooks);
        M.BackOnHostStack();
        M.EndRun(Outcome::HostFault, 0, "the DXE core's entry returned");
      },
      RunResult{});
}

RunResult BootBoard(Machine &M, const Board &B, DxeEntryPoint Entry, HandOff *Out,
                    const std::function<bool(std::string *Error)> &BeforeEntry) {
  std::string Error;
  if (!MapRam(B.RamBase, B.RamSize, &Error))
    return RunResult{Outcome::Config, 0, B.OriginOfRam() + ": " + Error};
  InstallExceptionBridge();
  AddFirmwareCodeRange(B.RamBase, B.RamBase + B.RamSize);
  HalSetMachineTable(M.HalTable());
  HandOff Local;
  HandOff *H = Out != nullptr ? Out : &Local;
  if (!BuildBoardHandOff(M, B, Entry, H, &Error) || (BeforeEntry && !BeforeEntry(&Error)))
    return RunResult{Outcome::Config, 0, Error};
  return RunOnStack(M, Entry, H->HobList, H->StackBase, H->StackTop);
}

} // namespace emu
