// The RAM-disk driver: Create makes a disk of 512-byte (or any) blocks on
// a new handle with Block I/O, a RAM-disk device path and the RAM-disk
// GUID, backed by a scatter pool of uneven entries in firmware memory;
// Destroy takes the file system on it, the handle and the memory away.
#include <algorithm>
#include <cstring>

#include "emu/standins/RecoveryInternal.h"
#include "uefi/Guids.h"

namespace emu::standins {

namespace {

using internal::RecordCall;

constexpr uint64_t kPageSize = 0x1000;
// Every disk gets this media ID, so a transfer that names any other ID gets EFI_MEDIA_CHANGED.
constexpr uint32_t kMediaId = 1;

RamDiskStandIn &R() {
  return RecoveryStandIns().RamDisks;
}
EFI_BOOT_SERVICES *Bs() {
  return StandIns().BootServices;
}

// Rounds up: 4096 bytes is 1 page and 4097 bytes is 2.
uint64_t Pages(uint64_t Bytes) {
  return Bytes / kPageSize + (Bytes % kPageSize != 0 ? 1 : 0);
}

// Entries still at address 0 are skipped, so a pool that MakePool abandons halfway can be freed
// here too. The pool record itself is freed last.
void FreePool(SCATTER_POOL *Pool) {
  for (uint64_t I = 0; I < Pool->EntryCount; ++I)
    if (Pool->Entries[I].Address != 0)
      Bs()->FreePages(Pool->Entries[I].Address, Pages(Pool->Entries[I].Length));
  Bs()->FreePool(Pool);
}

// The entry lengths of a disk of Total bytes: the board's list, cut at the
// disk's end, and one more entry for what it leaves.
std::vector<uint64_t> EntryLengths(uint64_t Total) {
  // With a board list of 4096 and 8192 and a Total of 10000, the lengths are 4096 and 5904. With a
  // Total of 20000 they are 4096, 8192 and 7712. An empty board list gives a single entry of
  // Total.
  std::vector<uint64_t> Lengths;
  uint64_t Left = Total;
  for (uint64_t Length : R().EntryLengths) {
    if (Left == 0)
      break;
    uint64_t Take = Length < Left ? Length : Left;
    Lengths.push_back(Take);
    Left -= Take;
  }
  if (Left != 0)
    Lengths.push_back(Left);
  return Lengths;
}

SCATTER_POOL *MakePool(uint64_t Total) {
  std::vector<uint64_t> Lengths = EntryLengths(Total);
  SCATTER_POOL *Pool = nullptr;
  if (Bs()->AllocatePool(EfiBootServicesData, SCATTER_POOL_SIZE(Lengths.size()), (VOID **)&Pool) !=
      EFI_SUCCESS)
    return nullptr;
  // Zeroing first keeps every Address at 0 until its pages exist, which FreePool relies on when an
  // allocation fails partway through.
  memset(Pool, 0, SCATTER_POOL_SIZE(Lengths.size()));
  Pool->EntryCount = Lengths.size();
  Pool->TotalBytes = Total;
  for (size_t I = 0; I < Lengths.size(); ++I) {
    EFI_PHYSICAL_ADDRESS Address = 0;
    if (Bs()->AllocatePages(AllocateAnyPages, EfiBootServicesData, Pages(Lengths[I]), &Address) !=
        EFI_SUCCESS) {
      FreePool(Pool);
      return nullptr;
    }
    memset((void *)Address, 0, Lengths[I]); // a new disk reads as zeros
    Pool->Entries[I] = {Address, Lengths[I]};
  }
  return Pool;
}

// Maps a Block I/O pointer back to its disk by address. It gives null for a pointer that no live
// record holds.
RamDiskRecord *DiskOf(EFI_BLOCK_IO_PROTOCOL *This) {
  for (auto &D : R().Disks)
    if (&D->BlockIo == This)
      return D.get();
  return nullptr;
}

// The checks every block transfer makes: medium, alignment to blocks, and
// a range inside the disk (computed without overflow).
EFI_STATUS CheckTransfer(const RamDiskRecord *D, UINT32 MediaId, EFI_LBA Lba, UINTN BufferSize,
                         const VOID *Buffer) {
  if (D == nullptr)
    return EFI_INVALID_PARAMETER;
  if (!D->Media.MediaPresent)
    return EFI_NO_MEDIA;
  if (MediaId != D->Media.MediaId)
    return EFI_MEDIA_CHANGED;
  if (Buffer == nullptr)
    return EFI_INVALID_PARAMETER;
  if (BufferSize % D->BlockSize != 0)
    return EFI_BAD_BUFFER_SIZE;
  // Lba is at most LastBlock at this point, so BlockCount - Lba cannot wrap. Example: with 8
  // blocks of 512 bytes, Lba 6 and 1536 bytes asks for 3 blocks where only 2 remain, so it is
  // refused.
  if (Lba > D->Media.LastBlock || BufferSize / D->BlockSize > D->BlockCount - Lba)
    return EFI_INVALID_PARAMETER;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI BlockReset(EFI_BLOCK_IO_PROTOCOL *, BOOLEAN) {
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI BlockRead(EFI_BLOCK_IO_PROTOCOL *This, UINT32 MediaId, EFI_LBA Lba,
                            UINTN BufferSize, VOID *Buffer) {
  RamDiskRecord *D = DiskOf(This);
  EFI_STATUS Status = CheckTransfer(D, MediaId, Lba, BufferSize, Buffer);
  // Only a transfer that passed the checks reaches the copy. A range that runs past the pool's
  // entries fails as EFI_DEVICE_ERROR.
  if (Status == EFI_SUCCESS && !R().ReadBytes(*D, Lba * D->BlockSize, Buffer, BufferSize))
    Status = EFI_DEVICE_ERROR;
  return Status;
}

EFI_STATUS EFIAPI BlockWrite(EFI_BLOCK_IO_PROTOCOL *This, UINT32 MediaId, EFI_LBA Lba,
                             UINTN BufferSize, const VOID *Buffer) {
  RamDiskRecord *D = DiskOf(This);
  EFI_STATUS Status = CheckTransfer(D, MediaId, Lba, BufferSize, Buffer);
  if (Status == EFI_SUCCESS && !R().WriteBytes(*D, Lba * D->BlockSize, Buffer, BufferSize))
    Status = EFI_DEVICE_ERROR;
  return Status;
}

EFI_STATUS EFIAPI BlockFlush(EFI_BLOCK_IO_PROTOCOL *) {
  return EFI_SUCCESS;
}

// The disk's path: one RAM-disk node over the first entry's start and the
// disk's size, then the end node.
std::vector<uint8_t> DiskPath(const SCATTER_POOL *Pool, uint16_t Instance) {
  MEDIA_RAM_DISK_DEVICE_PATH Node = {};
  Node.Header.Type = MEDIA_DEVICE_PATH;
  Node.Header.SubType = MEDIA_RAM_DISK_DP;
  Node.Header.Length[0] = sizeof Node;
  uint64_t Start = Pool->Entries[0].Address, End = Start + Pool->TotalBytes - 1;
  memcpy(Node.StartingAddr, &Start, sizeof Start);
  memcpy(Node.EndingAddr, &End, sizeof End);
  Node.TypeGuid = gEfiVirtualDiskGuid;
  Node.Instance = Instance;
  std::vector<uint8_t> Path((const uint8_t *)&Node, (const uint8_t *)&Node + sizeof Node);
  Path.insert(Path.end(), {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0});
  return Path;
}

EFI_STATUS EFIAPI RamDiskCreate(UINT64 BlockCount, UINT32 BlockSize, BOOLEAN Flag1, BOOLEAN Flag2,
                                EFI_HANDLE *RamDiskHandle) {
  const char *Member = "RamDisk.Create";
  // An injected result makes Create fail before any check or allocation.
  if (R().CreateResult != EFI_SUCCESS)
    return RecordCall(Member, 0, R().CreateResult);
  if (RamDiskHandle == nullptr || BlockCount == 0 || BlockSize == 0)
    return RecordCall(Member, 0, EFI_INVALID_PARAMETER);
  uint64_t Total;
  // A product that does not fit in 64 bits is reported as out of resources instead of wrapping to
  // a small disk.
  if (__builtin_mul_overflow(BlockCount, (uint64_t)BlockSize, &Total))
    return RecordCall(Member, 0, EFI_OUT_OF_RESOURCES);
  SCATTER_POOL *Pool = MakePool(Total);
  if (Pool == nullptr)
    return RecordCall(Member, 0, EFI_OUT_OF_RESOURCES);

  auto D = std::make_unique<RamDiskRecord>();
  D->Pool = Pool;
  D->BlockCount = BlockCount;
  D->BlockSize = BlockSize;
  D->Flags[0] = Flag1;
  D->Flags[1] = Flag2;
  // Every Create that gets this far takes a new instance, even one whose install then fails.
  D->Instance = R().NextInstance++;
  D->Media = {};
  D->Media.MediaId = kMediaId;
  // A test can set NoMedia so that every transfer on the new disk gets EFI_NO_MEDIA.
  D->Media.MediaPresent = !R().NoMedia;
  D->Media.BlockSize = BlockSize;
  D->Media.IoAlign = 1;
  D->Media.LastBlock = BlockCount - 1;
  D->BlockIo = {
      EFI_BLOCK_IO_PROTOCOL_REVISION, &D->Media, BlockReset, BlockRead, BlockWrite, BlockFlush};
  // The path is kept in the record because the handle's device path protocol points into these
  // bytes.
  D->DevicePath = DiskPath(Pool, D->Instance);
  EFI_HANDLE Handle = nullptr;
  EFI_STATUS Status = Bs()->InstallMultipleProtocolInterfaces(
      &Handle, &gEfiBlockIoProtocolGuid, &D->BlockIo, &gEfiDevicePathProtocolGuid,
      D->DevicePath.data(), &gRamDiskProtocolGuid, &R().Protocol, nullptr);
  // On failure the record is dropped when D goes out of scope and the pool's pages are freed.
  // NextInstance stays advanced.
  if (Status != EFI_SUCCESS) {
    FreePool(Pool);
    return RecordCall(Member, 0, Status);
  }
  D->Handle = Handle;
  *RamDiskHandle = Handle;
  R().Events.push_back({true, BlockCount, D->Instance, Total});
  R().Disks.push_back(std::move(D));
  return RecordCall(Member, 0, EFI_SUCCESS);
}

EFI_STATUS EFIAPI RamDiskDestroy(EFI_HANDLE RamDiskHandle) {
  const char *Member = "RamDisk.Destroy";
  RamDiskRecord *D = R().Find(RamDiskHandle);
  if (D == nullptr)
    return RecordCall(Member, 0, EFI_NOT_FOUND);
  // The file system on the disk is taken down first, so it is no longer on the handle when the
  // disk's own protocols are uninstalled. It stays detached even if that uninstall then fails.
  internal::DetachRamFileSystem(RamDiskHandle);
  EFI_STATUS Status = Bs()->UninstallMultipleProtocolInterfaces(
      RamDiskHandle, &gEfiBlockIoProtocolGuid, &D->BlockIo, &gEfiDevicePathProtocolGuid,
      D->DevicePath.data(), &gRamDiskProtocolGuid, &R().Protocol, nullptr);
  if (Status != EFI_SUCCESS)
    return RecordCall(Member, 0, Status); // still in use: the disk stays
  // The event is logged before FreePool because it reads the size from the pool.
  R().Events.push_back({false, D->BlockCount, D->Instance, D->Pool->TotalBytes});
  FreePool(D->Pool);
  // Erasing the owning pointer destroys the record, together with its Block I/O and its device
  // path bytes.
  for (size_t I = 0; I < R().Disks.size(); ++I)
    if (R().Disks[I].get() == D)
      R().Disks.erase(R().Disks.begin() + I);
  return RecordCall(Member, 0, EFI_SUCCESS);
}

EFI_STATUS EFIAPI RamDiskGetScatterPool(EFI_HANDLE RamDiskHandle, SCATTER_POOL **Pool) {
  const char *Member = "RamDisk.GetScatterPool";
  if (R().GetScatterPoolResult != EFI_SUCCESS)
    return RecordCall(Member, 0, R().GetScatterPoolResult);
  RamDiskRecord *D = R().Find(RamDiskHandle);
  if (Pool == nullptr || D == nullptr)
    return RecordCall(Member, 0, Pool == nullptr ? EFI_INVALID_PARAMETER : EFI_NOT_FOUND);
  *Pool = R().NullPool ? nullptr : D->Pool;
  return RecordCall(Member, 0, EFI_SUCCESS);
}

// Walks the entries from image offset Offset, handing each piece to Copy.
template <typename CopyFn>
bool WalkPool(const SCATTER_POOL *Pool, uint64_t Offset, uint64_t Length, CopyFn Copy) {
  uint64_t Done = 0;
  // Example: with entries of 4096 and 5904 bytes, Offset 5000 and Length 2000 skip the first
  // entry, which leaves Offset 904. All 2000 bytes then come from the second entry, starting 904
  // bytes in.
  for (uint64_t I = 0; I < Pool->EntryCount && Done < Length; ++I) {
    const SCATTER_POOL_ENTRY &E = Pool->Entries[I];
    if (Offset >= E.Length) {
      Offset -= E.Length;
      continue;
    }
    uint64_t Take = std::min<uint64_t>(Length - Done, E.Length - Offset);
    Copy((uint8_t *)(E.Address + Offset), Done, Take);
    Done += Take;
    Offset = 0;
  }
  // False when the range runs past the last entry. The pieces before that point have already been
  // copied.
  return Done == Length;
}

} // namespace

// A null handle never matches.
RamDiskRecord *RamDiskStandIn::Find(EFI_HANDLE Disk) {
  for (auto &D : Disks)
    if (Disk != nullptr && D->Handle == Disk)
      return D.get();
  return nullptr;
}

bool RamDiskStandIn::ReadBytes(const RamDiskRecord &Disk, uint64_t Offset, void *Buffer,
                               uint64_t Length) const {
  // Offset is a byte offset into the disk image. BlockRead and BlockWrite pass Lba times the block
  // size.
  return internal::ReadScatterPool(Disk.Pool, Offset, Buffer, Length);
}

bool RamDiskStandIn::WriteBytes(const RamDiskRecord &Disk, uint64_t Offset, const void *Buffer,
                                uint64_t Length) const {
  return internal::WriteScatterPool(Disk.Pool, Offset, Buffer, Length);
}

namespace internal {

void InitRamDisks(RamDiskStandIn &S) {
  // The first protocol slot answers with UnsupportedMember. The other three are this file's
  // Create, Destroy and GetScatterPool.
  S.Protocol = {internal::UnsupportedMember, RamDiskCreate, RamDiskDestroy, RamDiskGetScatterPool};
}

// Whether Pool belongs to a disk that still exists, checked by address against every live record.
bool IsLiveScatterPool(const SCATTER_POOL *Pool) {
  for (auto &D : R().Disks)
    if (D->Pool == Pool)
      return true;
  return false;
}

bool ReadScatterPool(const SCATTER_POOL *Pool, uint64_t Offset, void *Buffer, uint64_t Length) {
  return WalkPool(Pool, Offset, Length, [&](uint8_t *At, uint64_t Done, uint64_t Take) {
    memcpy((uint8_t *)Buffer + Done, At, Take);
  });
}

bool WriteScatterPool(const SCATTER_POOL *Pool, uint64_t Offset, const void *Buffer,
                      uint64_t Length) {
  return WalkPool(Pool, Offset, Length, [&](uint8_t *At, uint64_t Done, uint64_t Take) {
    memcpy(At, (const uint8_t *)Buffer + Done, Take);
  });
}

} // namespace internal

} // namespace emu::standins
