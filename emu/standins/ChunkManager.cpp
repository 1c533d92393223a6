// The chunk manager: checks a RAM disk's copy of an image against the
// image's chunk list, chunk by chunk at the board's rate on the virtual
// clock, reading the bytes from the disk's scatter pool each time it is
// asked for progress. It keeps the assets it was started for, refuses
// calls for any other, and notes as a fault what a real manager would
// suffer: its asset record, chunk list or pool freed while it still runs.
#include <cstring>
#include <optional>

#include "core/HostView.h"
#include "emu/machine/Machine.h"
#include "emu/standins/RecoveryInternal.h"

namespace emu::standins {

namespace {

using internal::RecordCall;
using internal::RecordFault;

// The members are given no length: the list's own header names it. A
// header that claims more than any chunk list holds is refused before the
// list is read that far.
constexpr uint64_t kMaxChunkListLength = 64ULL << 20;
constexpr uint64_t kPsPerSecond = 1'000'000'000'000ULL;

ChunkManagerStandIn &C() {
  return RecoveryStandIns().Chunks;
}

// How many bytes the caller handed at List, as far as the firmware's
// memory tells: a pool block's size, else the rest of the map range that
// holds it. Nothing for memory the map does not describe (a test's own
// buffer).
std::optional<uint64_t> HandedBytes(const void *List) {
  EFI_BOOT_SERVICES *Bs = StandIns().BootServices;
  UINTN Size = 0, Key = 0, DescriptorSize = 0;
  UINT32 Version = 0;
  if (Bs == nullptr ||
      Bs->GetMemoryMap(&Size, nullptr, &Key, &DescriptorSize, &Version) != EFI_BUFFER_TOO_SMALL)
    return std::nullopt;
  std::vector<uint8_t> Map(Size + 8 * DescriptorSize);
  Size = Map.size();
  if (Bs->GetMemoryMap(&Size, (EFI_MEMORY_DESCRIPTOR *)Map.data(), &Key, &DescriptorSize,
                       &Version) != EFI_SUCCESS ||
      DescriptorSize == 0)
    return std::nullopt;
  uint64_t At = (uint64_t)(uintptr_t)List;
  for (size_t Offset = 0; Offset + DescriptorSize <= Size; Offset += DescriptorSize) {
    const auto *D = (const EFI_MEMORY_DESCRIPTOR *)(Map.data() + Offset);
    uint64_t Start = D->PhysicalStart, End = Start + D->NumberOfPages * EFI_PAGE_SIZE;
    if (At < Start || At >= End || D->Type == EfiConventionalMemory)
      continue;
    UINT64 PoolBytes = 0;
    if (InspectPoolBlock(At, Start, End, &PoolBytes))
      return PoolBytes;
    return End - At;
  }
  return std::nullopt;
}

bool ParseFromPointer(const void *ChunkList, const char *Member, host::ParsedChunkList *Out,
                      bool *DigestMismatch) {
  *DigestMismatch = false;
  if (ChunkList == nullptr)
    return false;
  // The members are given no length: the list's header names it, and
  // what the caller handed bounds it. A list that claims more than it was
  // handed is refused before it is read that far.
  std::optional<uint64_t> Handed = HandedBytes(ChunkList);
  if (Handed && *Handed < host::kChunkListHeaderSize) {
    RecordFault(std::string("ChunkManager.") + Member + ": handed " + std::to_string(*Handed) +
                " bytes, less than a chunk list's header");
    return false;
  }
  uint64_t Length;
  memcpy(&Length, (const uint8_t *)ChunkList + 8, sizeof Length);
  if (Handed && Length > *Handed) {
    RecordFault(std::string("ChunkManager.") + Member + ": the list's length " +
                std::to_string(Length) + " runs past the " + std::to_string(*Handed) +
                " bytes it was handed");
    return false;
  }
  if (Length < host::kChunkListHeaderSize || Length > kMaxChunkListLength)
    return false;
  std::string Why;
  if (host::ParseChunkList((const uint8_t *)ChunkList, Length, Out, &Why))
    return true;
  *DigestMismatch = Why == host::kChunkListDigestMismatch;
  return false;
}

HeldAsset *FindAsset(const ASSET_ID *Asset) {
  if (Asset == nullptr || Asset->Tag != ASSET_ID_TAG)
    return nullptr;
  for (HeldAsset &A : C().Assets)
    if (A.Id == Asset->Id)
      return &A;
  return nullptr;
}

// What the manager reads while it runs must still be what it was given.
void CheckStillThere(const HeldAsset &A, const char *Member) {
  std::string Where = std::string("ChunkManager.") + Member + ": ";
  if (A.Pointer->Id != A.Id || A.Pointer->Tag != ASSET_ID_TAG)
    RecordFault(Where + "the asset record changed under a running manager");
  uint32_t Magic;
  memcpy(&Magic, A.ChunkList, sizeof Magic);
  if (Magic != A.ChunkListMagic)
    RecordFault(Where + "the chunk list changed under a running manager");
  if (!internal::IsLiveScatterPool(A.Pool))
    RecordFault(Where + "the scatter pool is gone under a running manager");
}

// The asset a call names, still as it was given; NULL, and a fault, when
// the manager does not hold it.
HeldAsset *HeldFor(const ASSET_ID *AssetId, const char *Member) {
  HeldAsset *A = FindAsset(AssetId);
  if (A == nullptr) {
    RecordFault(std::string("ChunkManager.") + Member + ": an asset it does not hold");
    return nullptr;
  }
  CheckStillThere(*A, Member);
  return A;
}

bool ChunkMatches(const HeldAsset &A, uint64_t Index) {
  const host::ChunkListChunk &Chunk = A.List.Chunks[Index];
  std::vector<uint8_t> Bytes(Chunk.Size);
  if (!internal::ReadScatterPool(A.Pool, Chunk.Offset, Bytes.data(), Bytes.size()))
    return false;
  return host::Sha256(Bytes.data(), Bytes.size()) == Chunk.Digest;
}

// Verifies the chunks that the time since Initialize allows.
void Advance(HeldAsset &A) {
  uint64_t Count = A.List.Chunks.size();
  uint64_t Due = Count;
  if (C().ChunksPerSecond != 0) {
    unsigned __int128 Elapsed = Machine::Current().Time().NowPs() - A.StartPs;
    unsigned __int128 Chunks = Elapsed * C().ChunksPerSecond / kPsPerSecond;
    Due = Chunks < Count ? (uint64_t)Chunks : Count;
  }
  while (!A.Stopped && A.Processed < Due) {
    bool Good = !(C().MismatchAt && *C().MismatchAt == A.Processed) && ChunkMatches(A, A.Processed);
    ++A.Processed;
    if (!Good) {
      A.Stopped = true; // a failed chunk ends the verification
      break;
    }
    ++A.Verified;
  }
  if (A.Processed == Count)
    A.Stopped = true;
}

EFI_STATUS EFIAPI ChunkInitialize(ASSET_ID *AssetId, VOID *ChunkList, SCATTER_POOL *Pool) {
  const char *Member = "ChunkManager.Initialize";
  if (C().InitializeResult != EFI_SUCCESS)
    return RecordCall(Member, internal::AssetIdOf(AssetId), C().InitializeResult);
  if (AssetId == nullptr || AssetId->Tag != ASSET_ID_TAG || Pool == nullptr)
    return RecordCall(Member, internal::AssetIdOf(AssetId), EFI_INVALID_PARAMETER);
  HeldAsset A;
  bool Mismatch;
  if (!ParseFromPointer(ChunkList, "Initialize", &A.List, &Mismatch))
    return RecordCall(Member, AssetId->Id, EFI_VOLUME_CORRUPTED);
  if (FindAsset(AssetId) != nullptr) {
    RecordFault("ChunkManager.Initialize: the asset is verified already");
    return RecordCall(Member, AssetId->Id, EFI_ALREADY_STARTED);
  }
  A.Pointer = AssetId;
  A.Id = AssetId->Id;
  A.ChunkList = (const uint8_t *)ChunkList;
  memcpy(&A.ChunkListMagic, ChunkList, sizeof A.ChunkListMagic);
  A.Pool = Pool;
  A.StartPs = Machine::Current().Time().NowPs();
  C().Assets.push_back(std::move(A));
  return RecordCall(Member, AssetId->Id, EFI_SUCCESS);
}

EFI_STATUS EFIAPI ChunkGetStatus(ASSET_ID *AssetId, CHUNK_VERIFY_STATUS *Status) {
  const char *Member = "ChunkManager.GetStatus";
  ++C().GetStatusCalls;
  EFI_STATUS Result = C().GetStatusResult;
  HeldAsset *A = HeldFor(AssetId, "GetStatus");
  if (A == nullptr || Status == nullptr) {
    Result = A == nullptr ? EFI_NOT_FOUND : EFI_INVALID_PARAMETER;
  } else {
    // A refused call still reports the progress so far, busy included.
    if (Result == EFI_SUCCESS && !C().NeverFinish)
      Advance(*A);
    Status->VerifiedCount = A->Verified;
    Status->ProcessedCount = A->Processed;
    Status->InProgress = A->Stopped ? 0 : 1;
  }
  RecordCall(Member, internal::AssetIdOf(AssetId), Result);
  if (C().OnGetStatus)
    C().OnGetStatus(C().GetStatusCalls);
  return Result;
}

EFI_STATUS EFIAPI ChunkGetImageSize(VOID *ChunkList, UINT64 *ImageSize) {
  const char *Member = "ChunkManager.GetImageSize";
  if (C().GetImageSizeResult != EFI_SUCCESS)
    return RecordCall(Member, 0, C().GetImageSizeResult);
  host::ParsedChunkList List;
  bool Mismatch;
  if (ImageSize == nullptr)
    return RecordCall(Member, 0, EFI_INVALID_PARAMETER);
  if (!ParseFromPointer(ChunkList, "GetImageSize", &List, &Mismatch))
    return RecordCall(Member, 0, EFI_VOLUME_CORRUPTED);
  *ImageSize = List.ImageSize;
  return RecordCall(Member, 0, EFI_SUCCESS);
}

EFI_STATUS EFIAPI ChunkVerifyChunkList(VOID *ChunkList) {
  host::ParsedChunkList List;
  bool Mismatch;
  EFI_STATUS Status = EFI_SUCCESS;
  if (!ParseFromPointer(ChunkList, "VerifyChunkList", &List, &Mismatch))
    Status = Mismatch ? EFI_SECURITY_VIOLATION : EFI_VOLUME_CORRUPTED;
  return RecordCall("ChunkManager.VerifyChunkList", 0, Status);
}

EFI_STATUS EFIAPI ChunkDestroy(ASSET_ID *AssetId) {
  HeldAsset *A = HeldFor(AssetId, "Destroy");
  if (A == nullptr)
    return RecordCall("ChunkManager.Destroy", internal::AssetIdOf(AssetId), EFI_NOT_FOUND);
  uint64_t Id = A->Id;
  C().Assets.erase(C().Assets.begin() + (A - C().Assets.data()));
  return RecordCall("ChunkManager.Destroy", Id, EFI_SUCCESS);
}

EFI_STATUS EFIAPI ChunkInvalidate(ASSET_ID *AssetId) {
  HeldAsset *A = HeldFor(AssetId, "Invalidate");
  if (A == nullptr)
    return RecordCall("ChunkManager.Invalidate", internal::AssetIdOf(AssetId), EFI_NOT_FOUND);
  A->Invalidated = true;
  return RecordCall("ChunkManager.Invalidate", A->Id, EFI_SUCCESS);
}

} // namespace

namespace internal {

void InitChunkManager(ChunkManagerStandIn &S) {
  CHUNK_MANAGER_PROTOCOL &P = S.Protocol;
  P.Initialize = ChunkInitialize;
  P.GetStatus = ChunkGetStatus;
  for (auto &Reserved : P.Reserved2)
    Reserved = internal::UnsupportedMember;
  P.GetImageSize = ChunkGetImageSize;
  P.Reserved7 = internal::UnsupportedMember;
  P.VerifyChunkList = ChunkVerifyChunkList;
  P.Destroy = ChunkDestroy;
  P.Reserved10 = internal::UnsupportedMember;
  P.Invalidate = ChunkInvalidate;
}

} // namespace internal

} // namespace emu::standins
