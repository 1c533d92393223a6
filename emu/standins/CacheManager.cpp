// The cache manager: Initialize and Destroy per asset, recorded; a second
// Initialize of an asset or a Destroy of one it does not cache is refused
// and noted as a fault.
#include "emu/standins/RecoveryInternal.h"

namespace emu::standins {

namespace {

using internal::RecordCall;
using internal::RecordFault;

CacheManagerStandIn &K() {
  return RecoveryStandIns().Cache;
}

EFI_STATUS EFIAPI CacheInitialize(ASSET_ID *AssetId, SCATTER_POOL *Pool) {
  const char *Member = "CacheManager.Initialize";
  if (K().InitializeResult != EFI_SUCCESS)
    return RecordCall(Member, internal::AssetIdOf(AssetId), K().InitializeResult);
  if (AssetId == nullptr || AssetId->Tag != ASSET_ID_TAG || Pool == nullptr)
    return RecordCall(Member, internal::AssetIdOf(AssetId), EFI_INVALID_PARAMETER);
  for (const auto &A : K().Assets) {
    if (A.Id == AssetId->Id) {
      RecordFault("CacheManager.Initialize: the asset is cached already");
      return RecordCall(Member, A.Id, EFI_ALREADY_STARTED);
    }
  }
  K().Assets.push_back({AssetId->Id, AssetId, Pool});
  return RecordCall(Member, AssetId->Id, EFI_SUCCESS);
}

EFI_STATUS EFIAPI CacheDestroy(ASSET_ID *AssetId) {
  const char *Member = "CacheManager.Destroy";
  for (size_t I = 0; AssetId != nullptr && AssetId->Tag == ASSET_ID_TAG && I < K().Assets.size();
       ++I) {
    if (K().Assets[I].Id == AssetId->Id) {
      K().Assets.erase(K().Assets.begin() + I);
      return RecordCall(Member, AssetId->Id, EFI_SUCCESS);
    }
  }
  RecordFault("CacheManager.Destroy: an asset it does not cache");
  return RecordCall(Member, internal::AssetIdOf(AssetId), EFI_NOT_FOUND);
}

} // namespace

namespace internal {

void InitCacheManager(CacheManagerStandIn &S) {
  S.Protocol.Initialize = CacheInitialize;
  for (auto &Reserved : S.Protocol.Reserved1)
    Reserved = internal::UnsupportedMember;
  S.Protocol.Destroy = CacheDestroy;
}

} // namespace internal

} // namespace emu::standins
