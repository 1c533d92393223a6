// What the recovery stand-ins share among themselves: the call record, the
// boot services they were installed with, and the hooks between the RAM
// disks and the file systems laid on them.
#pragma once
#include "emu/standins/Internal.h"
#include "emu/standins/RecoveryStandIns.h"

namespace emu::standins::internal {

// Appends to Calls; returns Status.
EFI_STATUS RecordCall(const char *Member, uint64_t AssetId, EFI_STATUS Status);
void RecordFault(const std::string &What);

// The members in the table places that the driver never calls.
EFI_STATUS EFIAPI UnsupportedMember();
// The Id an asset record names; 0 for none.
uint64_t AssetIdOf(const ASSET_ID *Asset);

// Fill the protocol records (once, when the state is made).
void InitChunkManager(ChunkManagerStandIn &S);
void InitCacheManager(CacheManagerStandIn &S);
void InitRamDisks(RamDiskStandIn &S);
void InitRamFileSystems(RamFileSystemStandIn &S);
void InitKorva(KorvaStandIn &S);
void InitBooterHook(BooterHookStandIn &S);

// A device path's display text (the path valid, end node included).
std::string DevicePathBytesText(const std::vector<uint8_t> &Path);

// A disk is about to go: the file system on it leaves its handle.
void DetachRamFileSystem(EFI_HANDLE Disk);

// The pool belongs to a live RAM disk.
bool IsLiveScatterPool(const SCATTER_POOL *Pool);

// Reads Length bytes at image offset Offset through the pool's entries;
// false when the entries end first.
bool ReadScatterPool(const SCATTER_POOL *Pool, uint64_t Offset, void *Buffer, uint64_t Length);
bool WriteScatterPool(const SCATTER_POOL *Pool, uint64_t Offset, const void *Buffer,
                      uint64_t Length);

} // namespace emu::standins::internal
