// The BDS architectural protocol: the end of a boot on this board. Entry
// has the PCI bus announce that enumeration is complete, signals EndOfDxe,
// connects every controller, signals the PCI-patch event group (as often
// as the board asks) and ReadyToBoot (and the legacy-boot group when the
// board asks), runs the board's boot actions, then starts the boot target:
// the default boot file of a disk (\EFI\BOOT\BOOTX64.EFI, as a removable
// medium's), else the boot application of the firmware volumes. It never
// returns: the run ends with the boot target's hand-over, or with BDS's
// report of what became of it.
#include <cstdio>
#include <string>
#include <vector>

#include "PlatformPolicy.h"
#include "emu/machine/Machine.h"
#include "emu/standins/ChipsetStandIns.h"
#include "emu/standins/HostFiles.h"
#include "emu/standins/Internal.h"
#include "emu/standins/PciBus.h"
#include "emu/standins/PlatformBootStandIns.h"
#include "emu/standins/bootapp/BootApplication.h"
#include "lib/support/DevicePath.h"
#include "lib/support/Print.h"
#include "uefi/Guids.h"
#include "uefi/Protocol/FirmwareVolume2.h"
#include "uefi/Protocol/LoadedImage.h"
#include "uefi/Protocol/SimpleFileSystem.h"

namespace emu::standins {

namespace {

// The default boot file of a removable medium on x64.
const char16_t kDefaultBootFile[] = u"\\EFI\\BOOT\\BOOTX64.EFI";

void EFIAPI GroupNotify(EFI_EVENT, VOID *) {}

void EFIAPI ExitBootServicesNotify(EFI_EVENT, VOID *) {
  StandIns().Bds.ExitBootServicesSeen = true;
}

// A handle's connect reaches its children too (Recursive): every
// controller a bus driver finds is connected in the same call.
void ConnectEveryController(EFI_BOOT_SERVICES *Bs) {
  UINTN Count = 0;
  EFI_HANDLE *Handles = nullptr;
  if (Bs->LocateHandleBuffer(AllHandles, nullptr, nullptr, &Count, &Handles) != EFI_SUCCESS)
    return;
  for (UINTN I = 0; I < Count; ++I) {
    // Failures are the normal case here: most handles are no controllers.
    Bs->ConnectController(Handles[I], nullptr, nullptr, TRUE);
    ++StandIns().Bds.HandlesConnected;
  }
  Bs->FreePool(Handles);
}

// Signalling one member of a group queues every member; the event made
// for it is closed again at once.
bool SignalGroup(EFI_BOOT_SERVICES *Bs, const EFI_GUID &Group) {
  EFI_EVENT Event = nullptr;
  if (Bs->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, GroupNotify, nullptr, &Group, &Event) !=
      EFI_SUCCESS)
    return false;
  Bs->SignalEvent(Event);
  Bs->CloseEvent(Event);
  return true;
}

std::vector<EFI_HANDLE> HandlesWith(EFI_BOOT_SERVICES *Bs, const EFI_GUID *Protocol) {
  std::vector<EFI_HANDLE> Out;
  UINTN Count = 0;
  EFI_HANDLE *Handles = nullptr;
  if (Bs->LocateHandleBuffer(ByProtocol, Protocol, nullptr, &Count, &Handles) == EFI_SUCCESS) {
    Out.assign(Handles, Handles + Count);
    Bs->FreePool(Handles);
  }
  return Out;
}

// The handle's device path as bytes, end node included; empty without one.
std::vector<uint8_t> DevicePathOf(EFI_BOOT_SERVICES *Bs, EFI_HANDLE Handle) {
  EFI_DEVICE_PATH_PROTOCOL *Path = nullptr;
  if (Bs->HandleProtocol(Handle, &gEfiDevicePathProtocolGuid, (VOID **)&Path) != EFI_SUCCESS)
    return {};
  UINTN Size = GetDevicePathSize(Path);
  return std::vector<uint8_t>((const uint8_t *)Path, (const uint8_t *)Path + Size);
}

bool HoldsDefaultBootFile(EFI_BOOT_SERVICES *Bs, EFI_HANDLE Disk) {
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *Fs = nullptr;
  EFI_FILE_PROTOCOL *Root = nullptr, *File = nullptr;
  if (Bs->HandleProtocol(Disk, &gEfiSimpleFileSystemProtocolGuid, (VOID **)&Fs) != EFI_SUCCESS ||
      Fs == nullptr || Fs->OpenVolume(Fs, &Root) != EFI_SUCCESS)
    return false;
  bool Found =
      Root->Open(Root, &File, (CHAR16 *)kDefaultBootFile, EFI_FILE_MODE_READ, 0) == EFI_SUCCESS;
  if (Found)
    File->Close(File);
  Root->Close(Root);
  return Found;
}

// The first disk that holds the default boot file: its path to the file.
std::vector<uint8_t> DefaultBootFilePath(EFI_BOOT_SERVICES *Bs) {
  for (EFI_HANDLE Disk : HandlesWith(Bs, &gEfiSimpleFileSystemProtocolGuid)) {
    std::vector<uint8_t> Path = DevicePathOf(Bs, Disk);
    if (!Path.empty() && HoldsDefaultBootFile(Bs, Disk))
      return AppendFilePathNodes(Path, {kDefaultBootFile});
  }
  return {};
}

// The first application file of the firmware volumes: its volume file path.
std::vector<uint8_t> BootApplicationPath(EFI_BOOT_SERVICES *Bs, EFI_GUID *Name) {
  for (EFI_HANDLE Volume : HandlesWith(Bs, &gEfiFirmwareVolume2ProtocolGuid)) {
    EFI_FIRMWARE_VOLUME2_PROTOCOL *Fv = nullptr;
    std::vector<uint8_t> Path = DevicePathOf(Bs, Volume);
    if (Path.empty() ||
        Bs->HandleProtocol(Volume, &gEfiFirmwareVolume2ProtocolGuid, (VOID **)&Fv) != EFI_SUCCESS)
      continue;
    std::vector<uint8_t> Key(Fv->KeySize > sizeof(UINTN) ? Fv->KeySize : sizeof(UINTN), 0);
    EFI_FV_FILETYPE Type = EFI_FV_FILETYPE_APPLICATION;
    EFI_FV_FILE_ATTRIBUTES Attributes;
    UINTN Size;
    if (Fv->GetNextFile(Fv, Key.data(), &Type, Name, &Attributes, &Size) != EFI_SUCCESS)
      continue;
    // The volume's path, then the file's node and the end node.
    Path.resize(Path.size() - END_DEVICE_PATH_LENGTH);
    MEDIA_FW_VOL_FILEPATH_DEVICE_PATH Node = {
        {MEDIA_DEVICE_PATH, MEDIA_PIWG_FW_FILE_DP, {sizeof Node, 0}}, *Name};
    const uint8_t *N = (const uint8_t *)&Node;
    Path.insert(Path.end(), N, N + sizeof Node);
    const uint8_t End[] = {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE,
                           END_DEVICE_PATH_LENGTH, 0};
    Path.insert(Path.end(), End, End + sizeof End);
    return Path;
  }
  return {};
}

using internal::StatusText;

// Ends the run with the words in Ending(). The run's end leaves every
// frame below it without running destructors: the words live in static
// storage, and callers build them in a statement of their own, so that no
// temporary is left behind.
std::string &Ending() {
  static std::string *Words = new std::string;
  return *Words;
}
[[noreturn]] void EndBoot(Outcome Kind, EFI_STATUS Status) {
  Machine::Current().EndRun(Kind, (int)(Status & 0xFFFF), Ending().c_str());
}

// The board's routine in the boot application's load options: the
// application has left the boot services and hands over.
void EFIAPI HandOff(EFI_HANDLE, UINTN ExitBootServicesCalls) {
  BdsStandIn &B = StandIns().Bds;
  Ending() = B.BootTarget + " called ExitBootServices" +
             (ExitBootServicesCalls > 1 ? " (again with a fresh map key)" : "") +
             " and handed over";
  if (!B.ExitBootServicesSeen)
    Ending() += ", but the exit-boot-services group was never signalled";
  EndBoot(Outcome::OsHandOff, EFI_SUCCESS);
}

[[noreturn]] void StartBootTarget(EFI_BOOT_SERVICES *Bs) {
  BdsStandIn &B = StandIns().Bds;
  EFI_EVENT ExitEvent = nullptr;
  Bs->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, ExitBootServicesNotify, nullptr,
                    &gEfiEventExitBootServicesGuid, &ExitEvent);

  // Kept in the stand-in's state: the run may end inside the boot target.
  std::vector<uint8_t> &Path = B.BootTargetPath;
  Path = DefaultBootFilePath(Bs);
  B.OwnBootApplication = Path.empty();
  EFI_GUID Application;
  if (Path.empty())
    Path = BootApplicationPath(Bs, &Application);
  if (Path.empty()) {
    Ending() = "BDS: no boot target (no disk holds \\EFI\\BOOT\\BOOTX64.EFI and no volume "
               "holds an application)";
    EndBoot(Outcome::BdsReport, EFI_NOT_FOUND);
  }
  if (B.OwnBootApplication) {
    CHAR8 Text[80];
    AsciiSPrint(Text, sizeof Text, "the boot application %g", &Application);
    B.BootTarget = Text;
  } else {
    B.BootTarget = "the disk's \\EFI\\BOOT\\BOOTX64.EFI";
  }

  EFI_HANDLE Image = nullptr;
  EFI_STATUS Status = Bs->LoadImage(B.OwnBootApplication ? FALSE : TRUE, B.ImageHandle,
                                    (EFI_DEVICE_PATH_PROTOCOL *)Path.data(), nullptr, 0, &Image);
  // A target that cannot be loaded is no completed boot.
  if (EFI_ERROR(Status)) {
    Ending() = "BDS: " + B.BootTarget + " could not be loaded (" + StatusText(Status) + ")";
    EndBoot(Outcome::BootFailed, Status);
  }
  static BOOT_APPLICATION_OPTIONS Options;
  if (B.OwnBootApplication) {
    EFI_LOADED_IMAGE_PROTOCOL *Loaded = nullptr;
    if (Bs->HandleProtocol(Image, &gEfiLoadedImageProtocolGuid, (VOID **)&Loaded) == EFI_SUCCESS) {
      Options.HandOff = (uint64_t)(uintptr_t)HandOff;
      Loaded->LoadOptions = &Options;
      Loaded->LoadOptionsSize = sizeof Options;
    }
  }
  Status = Bs->StartImage(Image, nullptr, nullptr);
  if (B.ExitBootServicesSeen) {
    Ending() =
        B.BootTarget + " called ExitBootServices, then returned (" + StatusText(Status) + ")";
    EndBoot(Outcome::OsHandOff, Status);
  }
  Ending() = "BDS: " + B.BootTarget + " returned (" + StatusText(Status) +
             ") without calling ExitBootServices";
  EndBoot(Outcome::BdsReport, Status);
}

void EFIAPI BdsEntry(EFI_BDS_ARCH_PROTOCOL *) {
  BdsStandIn &B = StandIns().Bds;
  B.Entered = true;
  if (B.AtEntry)
    B.AtEntry();
  EFI_BOOT_SERVICES *Bs = StandIns().BootServices;
  if (Bs == nullptr) {
    Ending() = "BDS: no boot services";
    EndBoot(Outcome::BdsReport, EFI_NOT_READY);
  }
  // Before anything is connected, as a platform's boot manager does: the
  // chipset is locked down and its ACPI data filled.
  InstallPciEnumerationComplete();
  B.EndOfDxeSignalled = SignalGroup(Bs, gEfiEndOfDxeEventGroupGuid);
  ConnectEveryController(Bs);
  // The bus is enumerated: the platform's configuration patches go on.
  for (uint32_t I = 0; I < B.PciPatchSignals; ++I)
    B.PciPatchSignalled += SignalGroup(Bs, gPciPatchEventGroupGuid) ? 1 : 0;
  B.ReadyToBootSignalled = SignalGroup(Bs, gEfiEventReadyToBootGuid);
  // The maker's operating system announces itself once it is chosen.
  if (PlatformBoot().Config.MakerOsBoots)
    InstallOsBootNotify();
  if (ChipsetStandIns().Config.LegacyBoot)
    B.LegacyBootSignalled = SignalGroup(Bs, gEfiEventLegacyBootGuid);
  for (const std::function<void()> &Action : B.BootActions)
    Action();
  StartBootTarget(Bs);
}

} // namespace

RunResult AfterOsHandOff(const RunResult &R) {
  const BdsStandIn &B = StandIns().Bds;
  if (!B.ExitBootServicesSeen || R.Kind == Outcome::OsHandOff || R.Kind == Outcome::HostFault ||
      R.Kind == Outcome::Config)
    return R;
  // What the run's end says in its own words (a fault: where, as the
  // run's classification put it).
  std::string Then = R.Kind == Outcome::ResetCold       ? "asked for a cold reset"
                     : R.Kind == Outcome::ResetWarm     ? "asked for a warm reset"
                     : R.Kind == Outcome::ResetShutdown ? "switched the board off"
                                                        : std::string(OutcomeName(R.Kind));
  return RunResult{Outcome::OsHandOff, R.Code,
                   B.BootTarget + " called ExitBootServices, then " + Then + " (" + R.Message +
                       ")"};
}

namespace internal {

void InitBds(BdsStandIn &S) {
  S.Protocol = {BdsEntry};
}

} // namespace internal

} // namespace emu::standins
