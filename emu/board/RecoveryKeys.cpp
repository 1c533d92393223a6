// Board-file keys of recovery and signed images: the trusted-key store,
// the folders served as file systems, whether the BDS boots the recovery
// image, and the RAM disks and chunk manager the recovery driver reads it through.
#include "emu/board/KeyTable.h"

namespace emu::board {

namespace {

// Key slot I of the trusted-key store.
template <size_t I> std::string &TrustedKey(Board &B) {
  return B.TrustedKeys[I];
}

// A RAM disk's next scatter entry: a size of at least one byte.
bool AddRamDiskScatter(Board &B, const std::string &V, std::string *Why) {
  uint64_t N;
  if (!host::ParseNumber(V, NumberKind::Size, &N, Why))
    return false;
  if (N == 0) {
    *Why = "a scatter entry holds at least one byte";
    return false;
  }
  B.RamDiskScatter.push_back(N);
  return true;
}

} // namespace

const std::vector<KeyRow> &RecoveryKeys() {
  static const std::vector<KeyRow> kKeys = {
      {kKeyTrustedKeyPolicy, false, Field(UpTo(0xFFFFFFFF), At<&Board::TrustedKeyPolicy>)},
      {kKeyTrustedKeys[0], false, Field(ParsePath, TrustedKey<0>)},
      {kKeyTrustedKeys[1], false, Field(ParsePath, TrustedKey<1>)},
      {kKeyTrustedKeys[2], false, Field(ParsePath, TrustedKey<2>)},
      {kKeyTrustedKeys[3], false, Field(ParsePath, TrustedKey<3>)},
      {kKeyFileSystemFolder, false, Field(ParsePath, At<&Board::FileSystemFolder>)},
      {kKeyRecoveryFolder, false, Field(ParsePath, At<&Board::RecoveryFolder>)},
      {kKeyRecoveryBoot, false, Field(ParseBool, At<&Board::RecoveryBoot>)},
      {kKeyRamDiskScatter, true, AddRamDiskScatter, ItemsIn<&Board::RamDiskScatter>},
      {kKeyChunksPerSecond, false,
       Field(Number{NumberKind::Rate, 0, 1'000'000'000}, At<&Board::ChunksPerSecond>)},
      {kKeyRamFsKind, false, Field(UpTo(1), At<&Board::RamFsKind>)},
  };
  return kKeys;
}

} // namespace emu::board
