// The components a recovery boot relies on that other modules produce on a
// real board (include/RecoveryComponents.h), as stand-ins of the virtual
// board: the chunk manager (owner of the chunk-list format,
// include/ChunkList.h), the cache manager, the RAM-disk driver, the RAM
// file-system formats, the disk-image mounter (the QIM container,
// include/QimContainer.h), the boot policy, and the test hook a booter
// started from a recovery image reports to (include/ImageProbeProtocol.h).
//
// One entry installs them all, each on a new handle, and the recovery
// folder the board names (a read-only file system over the host folder,
// its device path a vendor node of kRecoveryVolumeGuid), as a PE shim
// hands it the image handle and the system table:
//
//   EFI_STATUS EFIAPI ShimEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
//     return emu::standins::InstallRecoveryStandIns(ImageHandle, SystemTable);
//   }
//
// Tests set the knobs and read the records in RecoveryStandIns():
//
//   RecoveryStandIns().Chunks.MismatchAt = 2;      // the third chunk fails
//   ... VerifiedQimBoot(...) == EFI_ACCESS_DENIED ...
//   EXPECT_EQ(RecoveryStandIns().Calls.back().Member, "CacheManager.Destroy");
//   EXPECT_TRUE(RecoveryStandIns().Faults.empty());
//
// Faults records what a real component would have suffered: a manager that
// found its asset, chunk list or pool freed while it still ran, a call for
// an asset it does not hold, a decoy format called.
//
// A mount reads the image file whole through the file system its path
// leads to, keeps the container's files in memory (the mount outlives the
// RAM disk) and puts them on a volume of their own, whose device path is
// the image file's with a vendor node of kQimVolumeGuid (and the mount's
// number) behind it. The boot policy offers a mounted volume's boot files,
// in boot order, as its path with a file-path node each.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ImageProbeProtocol.h"
#include "RecoveryComponents.h"
#include "emu/board/Board.h"
#include "emu/standins/HostFiles.h"
#include "emu/standins/MemoryFileSystem.h"
#include "tools/common/ChunkListCodec.h"
#include "tools/common/QimContainerCodec.h"
#include "uefi/Protocol/BlockIo.h"
#include "uefi/Protocol/SimpleFileSystem.h"

namespace emu::standins {

// The recovery volume's device path: a vendor node of this GUID.
inline constexpr EFI_GUID kRecoveryVolumeGuid = {
    0x3E8F51C2, 0x7A64, 0x4D0B, {0x8C, 0x2E, 0x51, 0x9D, 0x07, 0xB6, 0x4A, 0xF3}};
// The vendor node behind a mounted image's path: a media vendor node of
// this GUID whose data is the mount's number (UINT32, from 1).
inline constexpr EFI_GUID kQimVolumeGuid = {
    0x9C41D7E2, 0x35B8, 0x4A6F, {0xB1, 0x0E, 0x6D, 0x82, 0xF4, 0x17, 0xA9, 0x53}};

// Installs every recovery component on a new handle of its own: chunk
// manager, cache manager, the RAM-disk driver, the decoy format and the
// real one, the disk-image mounter, the boot policy and the booter's test
// hook; then the configured recovery folder. EFI_INVALID_PARAMETER without a usable
// system table; EFI_ALREADY_STARTED when installed already; else the
// first failed install's status (EFI_NOT_FOUND: the folder is no folder).
EFI_STATUS EFIAPI InstallRecoveryStandIns(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

// The board's settings for the components: the recovery folder, the
// scatter entries, the verification rate, the file-system kind; with
// RecoveryBoot, the BDS
// stand-in's boot action that asks the recovery driver for a verified boot
// from the recovery volume.
void ConfigureRecoveryStandIns(const Board &B);

// What dxe-emu reports after a run: each RAM disk made and destroyed, each
// image mounted, each booter run (its file path and what it returned), and
// how the recovery boot ended.
std::vector<std::string> DescribeRecovery();

// One member call, in call order across all components.
struct RecoveryCall {
  std::string Member; // "ChunkManager.Initialize", "RamDisk.Create", ...
  uint64_t AssetId;   // the Id the call named; 0 where none
  EFI_STATUS Status;
};

struct HeldAsset {
  ASSET_ID *Pointer = nullptr; // as the caller passed it
  uint64_t Id = 0;
  const uint8_t *ChunkList = nullptr;
  uint32_t ChunkListMagic = 0; // what the list began with at Initialize
  SCATTER_POOL *Pool = nullptr;
  host::ParsedChunkList List;
  uint64_t StartPs = 0;
  uint64_t Processed = 0, Verified = 0;
  bool Stopped = false;
  bool Invalidated = false;
};

struct ChunkManagerStandIn {
  CHUNK_MANAGER_PROTOCOL Protocol;
  // Verification speed on the virtual clock; 0: every chunk at once.
  uint64_t ChunksPerSecond = 0;
  // Knobs.
  std::optional<uint64_t> MismatchAt;       // this chunk fails whatever its bytes
  EFI_STATUS GetStatusResult = EFI_SUCCESS; // progress is still reported, busy
  EFI_STATUS InitializeResult = EFI_SUCCESS;
  EFI_STATUS GetImageSizeResult = EFI_SUCCESS; // an error leaves *ImageSize alone
  bool NeverFinish = false;                    // progress stays where it is
  // Called after each GetStatus with the number of calls so far.
  std::function<void(uint64_t)> OnGetStatus;
  uint64_t GetStatusCalls = 0;
  std::vector<HeldAsset> Assets;
  EFI_HANDLE Handle = nullptr;
};

struct CacheManagerStandIn {
  CACHE_MANAGER_PROTOCOL Protocol;
  EFI_STATUS InitializeResult = EFI_SUCCESS;
  struct Cached {
    uint64_t Id;
    const ASSET_ID *Pointer; // as the caller passed it
    const SCATTER_POOL *Pool;
  };
  std::vector<Cached> Assets; // initialized and not destroyed
  EFI_HANDLE Handle = nullptr;
};

struct RamDiskRecord {
  EFI_HANDLE Handle = nullptr;
  EFI_BLOCK_IO_PROTOCOL BlockIo;
  EFI_BLOCK_IO_MEDIA Media;
  std::vector<uint8_t> DevicePath;
  SCATTER_POOL *Pool = nullptr; // in firmware pool
  uint64_t BlockCount = 0;
  uint32_t BlockSize = 0;
  bool Flags[2] = {};
  uint16_t Instance = 0;
};

struct RamDiskEvent {
  bool Created; // false: destroyed
  uint64_t BlockCount;
  uint16_t Instance;
  uint64_t TotalBytes;
};

struct RamDiskStandIn {
  RAM_DISK_PROTOCOL Protocol;
  // Lengths of the pool entries of each disk, in order; the last entry
  // takes what is left, and a list that is longer than the disk is cut.
  std::vector<uint64_t> EntryLengths = {0x300000 - 0x1FE, 0x500000 + 0x3C1};
  // Knobs.
  bool NoMedia = false;
  bool NullPool = false; // GetScatterPool succeeds without a pool
  EFI_STATUS CreateResult = EFI_SUCCESS;
  EFI_STATUS GetScatterPoolResult = EFI_SUCCESS;
  std::vector<std::unique_ptr<RamDiskRecord>> Disks; // live ones
  std::vector<RamDiskEvent> Events;                  // made and destroyed
  uint16_t NextInstance = 0;
  EFI_HANDLE Handle = nullptr;

  RamDiskRecord *Find(EFI_HANDLE Disk);
  // Bytes of a disk at Offset, through its pool; false past its end.
  bool ReadBytes(const RamDiskRecord &Disk, uint64_t Offset, void *Buffer, uint64_t Length) const;
  bool WriteBytes(const RamDiskRecord &Disk, uint64_t Offset, const void *Buffer,
                  uint64_t Length) const;
};

// What a format was told (kind 0), or that it was told nothing (kind 1).
struct FormatCall {
  EFI_HANDLE Disk;
  bool WithInfo;
  uint64_t ChunkList = 0;
  uint64_t ImageSize = 0;
  std::u16string ImageFileName, RamDiskName;
  EFI_STATUS Status;
};

// A file system that a format laid on a RAM disk.
struct RamFsVolume {
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL Fs;
  EFI_HANDLE Disk = nullptr;
  bool Attached = true; // false once its disk went
  uint32_t Kind = 0;
  std::u16string Name; // kind 0: from the info
  uint64_t Size = 0;
};

struct RamFileSystemStandIn {
  uint32_t Kind = 0; // the real format's; the board sets it
  RAM_FILE_SYSTEM_FORMAT_PROTOCOL Decoy;
  RAM_FILE_SYSTEM_FORMAT_PROTOCOL Format;
  EFI_HANDLE DecoyHandle = nullptr, FormatHandle = nullptr;
  std::vector<FormatCall> Formats;
  size_t OpenFiles = 0; // volumes and files opened and not closed
  std::vector<std::unique_ptr<RamFsVolume>> Volumes;
};

struct QimMount {
  uint32_t Number = 0;            // from 1
  std::vector<uint8_t> ImagePath; // the image file's device path, as given
  host::QimContainer Container;   // offsets into the image as read
  std::unique_ptr<MemoryFileSystem> Volume;
};

struct BootOptionsCall {
  EFI_HANDLE Volume;
  UINTN Kind;
  EFI_STATUS Status;
};

struct KorvaStandIn {
  KORVA_DISK_IMAGE_PROTOCOL DiskImage;
  KORVA_BOOT_POLICY_PROTOCOL BootPolicy;
  // Knobs of MountImage: an error answered before the image is read, or
  // success without a handle.
  EFI_STATUS MountResult = EFI_SUCCESS;
  bool MountWithoutHandle = false;
  std::string MountError; // why the last container was refused
  std::vector<std::unique_ptr<QimMount>> Mounts;
  // Knobs of GetBootOptions: an error for every volume, or the options
  // every volume gets (a whole multi-instance path, end node included).
  EFI_STATUS BootOptionsResult = EFI_SUCCESS;
  std::optional<std::vector<uint8_t>> ScriptedOptions;
  std::vector<BootOptionsCall> BootOptionsCalls;
  EFI_HANDLE DiskImageHandle = nullptr, BootPolicyHandle = nullptr;
};

// The test hook a booter calls: each run with the booter's whole file
// path (its device's path and its file path), as text and bytes, and the
// status the hook named for it to return.
struct BooterRun {
  std::string FilePathText;
  std::vector<uint8_t> FilePath;
  EFI_STATUS Returned;
};

struct BooterHookStandIn {
  IMAGE_PROBE_PROTOCOL Protocol;
  EFI_STATUS Answer = EFI_SUCCESS; // what the booter is to return
  std::vector<BooterRun> Runs;
  EFI_HANDLE Handle = nullptr;
};

// A multi-instance device path of the instances (each a path with its end
// node), as a boot policy hands it over; an empty list is the end node alone.
std::vector<uint8_t> JoinDevicePathInstances(const std::vector<std::vector<uint8_t>> &Instances);

struct RecoveryStandInState {
  ChunkManagerStandIn Chunks;
  CacheManagerStandIn Cache;
  RamDiskStandIn RamDisks;
  RamFileSystemStandIn FileSystems;
  KorvaStandIn Korva;
  BooterHookStandIn Booter;
  std::vector<RecoveryCall> Calls;
  std::vector<std::string> Faults;
  // The recovery folder's file system (when the board names one), the
  // volume the boot action boots from ("qim" and "chunklist" in its root;
  // the folder's once installed), and the outcome of the boot action.
  std::unique_ptr<HostFileSystem> Folder;
  EFI_HANDLE RecoveryVolume = nullptr;
  bool BootActionAdded = false;
  bool BootRan = false;
  // What the boot returned; nothing while it runs or when it never
  // returned (a run that ended inside it).
  std::optional<EFI_STATUS> BootStatus;
};

RecoveryStandInState &RecoveryStandIns();

// The byte layout a kind-1 format gives the disk's last block before the
// driver writes its fields (RAM_DISK_LAST_BLOCK): a tag, then a pattern.
std::vector<uint8_t> RamFsLastBlockLayout(uint32_t BlockSize);

} // namespace emu::standins
