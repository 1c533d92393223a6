// The board: what a virtual board is made of (RAM, clocks, COM1's far end,
// the flash contents, the RTC's start, the diagnostics hand-over of the
// earlier phase, the firmware volumes), read from a small text file. The
// devices the board puts on the machine's buses are in BoardDevices.h.
//
// Board file: UTF-8 text (a leading byte-order mark is skipped; a control
// byte other than tab, or a byte that is not UTF-8, is an error), one
// `key = value` per line; `#` starts a comment outside a quoted string;
// blank lines are ignored. Values are numbers (decimal or 0x hex, with the
// suffixes of tools/common/Numbers.h: sizes and addresses K, M, G; rates
// k, M, G and Hz), booleans (true/false, yes/no, on/off, 1/0), or strings,
// bare or in double quotes, with the escapes \n \t \r \\ \" \xHH.
// Keys marked "repeatable" append one item per line; any other key given
// twice, an unknown key or a malformed value is an error that names the
// line. Relative paths in a file are taken from the file's folder.
//
//   # a board whose COM1 is a TCP socket and whose PM timer wraps early
//   RamSize      = 512M
//   Com1         = tcp:4555
//   PmTimerStart = 0xFFF000
//   RomInfoText  = "Board-ID: VB-300\nUUID: 1\nFirmware UUID: 2\n"
//   TimeLimit    = 500ms               # virtual time; bare numbers are seconds
//   FirmwareVolumes = fv/Dxe.fv        # repeatable; `none` drops the volumes before
//   Cmos         = 0xAC 0x64           # repeatable: CMOS RAM index and byte
//   SmcKey       = STDK ui16 0100      # repeatable: name, type, value in hex [ro]
//   SmcNoKey     = LGPE                # repeatable: a default key the SMC lacks
//   NicLocation  = 00:1c.0             # the network controller, bus:device.function
//   NicMode      = bootloader          # flash, bootloader or flashless
//   NicPeerIp    = 192.168.1.1         # the host on the wire's other end (answers ARP)
//   NicLinkFrame = 500 ffffffffffff02...   # repeatable: a frame 500 us after receive starts
//   NetworkUp    = false               # the BDS brings no network interface up
//   PlatformData = PcieTopology topology.bin   # repeatable: a key name or GUID, then a file
//   TrustedKey0  = keys/platform.pem   # key slots 0-3 of signed-image checks
//   RecoveryFolder = recovery          # "qim" and "chunklist"; RecoveryBoot = yes boots it
//   RamDiskScatter = 3M                # repeatable: a RAM disk's pool entries, in order
//   PchLpcDeviceId = 0x9D84            # the chipset: an LP PCH
//   ChipsetConfig = 0x564 4 0x6        # repeatable: ChipsetConfigHob bytes (offset width value)
//   PendingReset = cold                # none, cold, warm, shutdown, platform, global or a number
//   BoardId      = w407                # the platform driver's board code (PlatformHobs.h)
//   SmbiosVersion = 2.6                # the SMBIOS producer's table version
//   BootMode     = 0x81                # the earlier phase's boot mode (an S4 resume)
//   MakerOsBoots = yes                 # the BDS announces the maker's OS after ReadyToBoot
//   PowerCycleLinks = no               # the ACPI NVS area asks for no link power cycle
//   CpuPStates   = 8                   # the P-state SSDT's LPSS count (0: no SSDT)
//   P2sbHidden   = yes                 # the P2SB bridge reads all ones
//   MassStorage  = none                # drop the default drives, then
//   MassStorage  = 02:00.0 144d:a808 010802   # repeatable: location, vendor:device, class
//
// Use:
//   emu::Board B;
//   if (!emu::LoadBoardFile(Path, &B, &Error)) ...;   // "vb.board:3: RamSize: ..."
//   if (!emu::ApplyBoardKey(&B, "Com1", "tcp:0", "--com1", &Error)) ...;
//   emu::Machine &M = emu::Machine::Create(B.TscHz);
//   emu::InstallBoardDevices(M, B);                   // BoardDevices.h
//
// The keys are named in BoardKeys.h; each area's table of them is in its
// own file here (MachineKeys.cpp, Com1AndTimeKeys.cpp, NetworkKeys.cpp,
// RecoveryKeys.cpp, ChipsetKeys.cpp, PlatformKeys.cpp).
#pragma once
#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "emu/board/BoardKeys.h"
#include "emu/devices/ChipsetBoard.h"
#include "emu/devices/CmosRtc.h"
#include "emu/devices/MassStorage.h"
#include "emu/devices/NetController.h"
#include "emu/devices/PlatformPci.h"
#include "emu/devices/SmcKeyStore.h"
#include "emu/machine/Clock.h"
#include "emu/machine/Cpu.h"
#include "hw/Pci.h"
#include "hw/SmcRegisters.h"

namespace emu {

class Machine;

// RAM must end where the chipset's MMIO windows begin (PCIe configuration
// space at 0xE0000000, then chipset windows and the flash).
constexpr uint64_t kRamLimit = PCI_EXPRESS_BASE;
constexpr uint64_t kBoardPageSize = 0x1000;

enum class Com1Peer { None, Stdio, Tcp };

// The root tables the platform's ACPI support publishes: XSDT and RSDT,
// one of them, or no RSDP at all.
enum class AcpiRootForm : uint8_t { Both, XsdtOnly, RsdtOnly, None };

constexpr const char kDefaultRomInfoText[] =
    "Board-ID: VB-300\n"
    "UUID: 00000000-0000-0000-0000-000000000000\n"
    "Firmware UUID: 5B1C7D2E-0A44-4C1B-9E3F-6D2B8A17C0F4\n";

struct Board {
  // RAM lies above the range in which the kernel places the heap of a
  // non-PIE program (up to 1 GiB above its data) and below the shadow
  // memory that AddressSanitizer keeps from 0x7FFF8000.
  uint64_t RamBase = 0x50000000;     // page aligned
  uint64_t RamSize = 512ULL << 20;   // page aligned; RamBase + RamSize <= kRamLimit
  uint64_t TscHz = 3'600'000'000ULL; // the machine must be created with it
  uint32_t PmTimerStart = 0;         // PM timer count at power-on (24 bits)
  Com1Peer Com1 = Com1Peer::None;    // `none`, `stdio` or `tcp:PORT`
  uint16_t Com1TcpPort = 0;          // 0: an ephemeral port
  bool Com1Uart = true;              // false: no UART at 0x3F8 (it reads all ones)
  bool Trace = false;                // turns the machine's trace on
  bool DevelopmentRom = false;       // the marker quadword at 0xFFFFFF80
  // The run's limit in virtual time, as `60s` or `500ms`, at least 1 us: a
  // limit given holds whatever is on COM1. Unset: DefaultTimeLimitPs.
  std::optional<uint64_t> TimeLimitPs;
  // The limit when none is given (0: none; dxe-emu's is 60 s): off with a
  // peer outside the process on COM1 (stdio, tcp), who may take as long as
  // they like, until standard input ends or the TCP client leaves.
  uint64_t DefaultTimeLimitPs = 0;
  // The quadword at 0xFFFFFF90 (its low byte 1 puts the SMC mailbox at
  // 0xFE0B0000). Unset: 1 on an erased flash, the image's own with FlashImage.
  std::optional<uint64_t> SmcMailboxSelector;
  bool RomInfo = true; // the ROM-info block at 0xFF21A000
  std::string RomInfoText = kDefaultRomInfoText;
  std::string FlashImage;                        // empty: erased flash
  CivilTime RtcStart;                            // `YYYY-MM-DD hh:mm:ss`
  std::vector<std::pair<uint8_t, uint8_t>> Cmos; // CMOS RAM bytes preloaded (repeatable)
  // The earlier phase's diagnostics record.
  bool DiagHandOver = true;   // hand a record over at all
  uint32_t DiagStubFlags = 0; // bits 0-2 clear: exceptions return at once
  uint32_t DiagDebugFeatureFlags = 0;
  // Unset: attached exactly when COM1 has a peer (giving a peer means a
  // terminal is on the line); set it to keep the boot log off the line.
  std::optional<bool> DiagSerialAttached;
  std::vector<std::string> FirmwareVolumes; // repeatable
  // `FirmwareVolumes = none` (or `--fv none`): boot without any volume,
  // not with the one the build made beside dxe-emu.
  bool NoFirmwareVolumes = false;
  // The SMC: its keys (the defaults of DefineDefaultSmcKeys, then SmcNoKey
  // removals, then SmcKey definitions) and its faults.
  std::vector<std::pair<uint32_t, SmcKeyValue>> SmcKeys; // repeatable
  std::vector<uint32_t> SmcNoKeys;                       // repeatable
  bool SmcMailbox = true;                                // false: no mailbox answers
  std::optional<uint8_t> SmcStuckStatus;                 // the mailbox status never changes
  bool SmcLegacy = true;                                 // false: the legacy ports are silent
  uint64_t SmcCommandDelayUs = 0;                        // mailbox command completion
  std::string VariableStore;                             // empty: none
  // PCI: the window in which the PCI bus places memory BARs (below the
  // PCIe configuration space, clear of RAM), and the network controller.
  uint64_t PciMmioBase = 0xC0000000;
  uint64_t PciMmioSize = 0x10000000;
  NetControllerConfig Nic; // with the wire's peer and scripted frames
  // The BDS's last boot action: bring the first network interface up (an
  // ARP request for the peer, its reply) from this address.
  bool NetworkUp = true;
  Ipv4Address NetworkStationIp = {10, 0, 2, 15};
  // Platform data blobs by key (repeatable `PlatformData` lines), in order.
  std::vector<std::pair<EFI_GUID, std::string>> PlatformData; // key, file
  // The trusted-key store that signed images are checked against: its
  // policy (0x10: every loaded image must be verified) and four key slots
  // TrustedKey0 to TrustedKey3, each a PEM file with an RSA key (empty: none).
  uint32_t TrustedKeyPolicy = 0x10;
  std::array<std::string, 4> TrustedKeys;
  std::string FileSystemFolder; // served read-only as a simple file system; empty: none
  // A recovery boot: the folder that holds the recovery image ("qim" and
  // its "chunklist"), served read-only as a file system (empty: none);
  // whether BDS asks the recovery driver to boot from it; the RAM disks'
  // scatter-entry lengths (repeatable; empty: the stand-in's uneven
  // default); the chunk manager's speed (0: at once); the RAM file
  // system's kind (0: told by the driver, 1: read from the last block).
  std::string RecoveryFolder;
  bool RecoveryBoot = false;
  std::vector<uint64_t> RamDiskScatter;
  uint64_t ChunksPerSecond = 0;
  uint32_t RamFsKind = 0;
  // ACPI: the root tables' form (AcpiRoot = both|xsdt|rsdt|none), whether
  // EFI_ACPI_TABLE_PROTOCOL is offered, and tables other modules install
  // (repeatable `AcpiTable = FILE`, a table as its bytes).
  AcpiRootForm AcpiRoot = AcpiRootForm::Both;
  bool AcpiTableProtocol = true;
  std::vector<std::string> AcpiTables;
  // The chipset: the PCH model's identities and knobs (PchLpcDeviceId,
  // PchLpcRevision, HostBridgeDeviceId, CpuSignature, SpiCycleStuck,
  // SwallowResets), the earlier phase's chipset HOBs (ChipsetConfigHob,
  // ChipsetConfig, PendingReset, MeResetBypass) and the chipset stand-ins'
  // answers (MeMode, HeciReply, BootClearPort, LegacyBoot).
  ChipsetBoard Chipset;

  // The platform driver's board. The earlier phase's platform HOBs
  // (PlatformHobs.h): the board code (1 to 8 ASCII characters, the first
  // four the code the firmware compares) and revision, the graphics
  // power-management request, SMBIOS records of the BIOS, system, board and
  // chassis, and a processor with its L1, L2 and L3 caches per socket.
  bool PlatformHobs = true; // false: none of them
  std::string BoardId = "v300";
  uint32_t BoardRevision = 1;
  uint8_t GraphicsPm = 1;
  uint32_t CpuSockets = 1; // 1 to 8
  // The processor: its maximum non-turbo ratio (MSR 0xCE bits 15:8) and
  // the turbo-ratio range the platform's turbo control reports.
  uint8_t MaxNonTurboRatio = kDefaultMaxNonTurboRatio;
  uint8_t CpuTurboMinRatio = 8;
  uint8_t CpuTurboMaxRatio = 48;
  // The SMBIOS producer: its table version (2.6, 2.7, 3.0, ...) and the
  // first handle it gives out.
  uint8_t SmbiosMajor = 3;
  uint8_t SmbiosMinor = 0;
  uint16_t SmbiosFirstHandle = 0;
  // Mass-storage functions on the PCI bus (`none` drops the defaults).
  std::vector<MassStorageConfig> MassStorage = {kDefaultStorageController, kDefaultNvmeDrive};
  // The platform's devices around the PCH: the graphics, the GPIO
  // community and P2SB, the PCIe links and the display behind a root port.
  PlatformPciConfig PlatformDevices;
  // The operating system's start: the earlier phase's boot mode (the PHIT
  // HOB's) and SMC MMIO base HOB (none when unset); the platform's ACPI NVS
  // area's power-cycle request byte (0xAD); the modules that hook the
  // hand-off (notify handles, hook revisions); whether the maker's own
  // operating system boots (the BDS announces it after ReadyToBoot).
  uint32_t BootMode = 0;
  std::optional<uint32_t> SmcMmioBase = SMC_MAILBOX_BASE_ALTERNATE;
  bool PowerCycleLinks = true; // bit 0 of the NVS area's byte 0xAD
  uint32_t ExitBootServicesNotifies = 2;
  std::vector<uint32_t> ExitBootServicesHookRevisions = {0x10000, 0x20000};
  bool MakerOsBoots = false;
  // The processor's P-states in the ACPI code's "Cpu0Ist" SSDT (0: no such
  // table); published with a root of its own while the board has no other.
  uint32_t CpuPStates = 8;
  // How often the boot-device selection signals PciPatchEventGroup after
  // connecting the controllers.
  uint32_t PciPatchSignals = 1;

  // Where each setting came from, for messages about it: "FILE:LINE" or
  // "--option", by key name; an item of a repeatable key as "Key#N".
  std::map<std::string, std::string> Origins;

  // The origin of a setting; "default board" for one nobody set.
  std::string OriginOf(BoardKey Key) const;
  // The origin of item Item of a repeatable key.
  std::string OriginOf(BoardKey Key, size_t Item) const;
  // The origin of the RAM range: RamBase's when it was set, else RamSize's.
  std::string OriginOfRam() const {
    return OriginOf(Origins.count(std::string(kKeyRamBase.Name())) ? kKeyRamBase : kKeyRamSize);
  }
  // The SerialAttached byte the earlier phase hands over.
  bool SerialAttachedAtHandOver() const {
    return DiagSerialAttached.value_or(Com1 != Com1Peer::None);
  }
};

// The stack the earlier phase gives the core: 1 MiB.
inline constexpr uint64_t kStackPages = 256;

// The hand-off area the earlier phase keeps at the top of RAM (HOBs,
// stack, its record and the volumes it placed in memory) for volumes of
// VolumeBytes bytes in all, each rounded up to a page. It may take at most
// half of the RAM.
uint64_t HandOffAreaSize(uint64_t VolumeBytes);
// The most bytes of volumes (page-rounded) that fit in it with RAM of RamSize.
uint64_t MaxVolumeBytes(uint64_t RamSize);

// The largest board file read.
constexpr uint64_t kBoardFileMaxBytes = 1ULL << 20;

// The platform-data keys a board file may name instead of giving a GUID.
struct PlatformDataKeyName {
  const char *Name;
  EFI_GUID Guid;
};
extern const PlatformDataKeyName kPlatformDataKeyNames[6];

// Applies a board description to *Out (which holds the defaults or an
// earlier layer). On an error *Out is left untouched and *Error reads
// "Name:Line: message".
bool ParseBoard(std::string_view Text, const std::string &Name, Board *Out, std::string *Error);
// Reads a board file over *Out, resolving relative paths against the
// file's folder. A file that cannot be read is reported as
// "Origin: board file 'PATH' ...".
bool LoadBoardFile(const std::string &Path, Board *Out, std::string *Error,
                   const std::string &Origin = "--board");
// Sets one key from a single value (a command-line option): the value is
// never read as board-file text, so it cannot set another key. On an error
// *Out is left untouched and *Error reads "Origin: message".
bool ApplyBoardKey(Board *Out, const std::string &Key, const std::string &Value,
                   const std::string &Origin, std::string *Error);
// The same for a key the code names.
inline bool ApplyBoardKey(Board *Out, BoardKey Key, const std::string &Value,
                          const std::string &Origin, std::string *Error) {
  return ApplyBoardKey(Out, std::string(Key.Name()), Value, Origin, Error);
}

} // namespace emu
