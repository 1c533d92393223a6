// libFuzzer target: what the driver reads of a chunk list itself, the
// asset's Id and the header's check, from (Buffer, Size). Every read stays inside the buffer (the
// harness hands libFuzzer's own allocation, so AddressSanitizer sees a
// read past it), and an Id is produced exactly when its 8 bytes fit.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "drivers/recovery/RecoveryImageBoot.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  UINT64 Id = 0;
  EFI_STATUS Status = ReadChunkListAssetId(Data, Size, &Id);
  bool Fits = false;
  if (Size >= 0x1C) {
    uint64_t Offset;
    memcpy(&Offset, Data + CHUNK_LIST_TABLE_OFFSET_FIELD, sizeof Offset);
    Fits = Offset <= Size && Size - Offset >= 12;
    if (Fits) {
      uint64_t Expected;
      memcpy(&Expected, Data + Offset + 4, sizeof Expected);
      if (Status == EFI_SUCCESS && Id != Expected)
        abort();
    }
  }
  if ((Status == EFI_SUCCESS) != Fits)
    abort();
  // The header check: an accepted header's length lies in the buffer, and
  // its digest, which ends the parts it names, inside that length.
  if (CheckChunkListHeader(Data, Size) == EFI_SUCCESS) {
    uint64_t Length, Digest;
    memcpy(&Length, Data + CHUNK_LIST_LENGTH_FIELD, sizeof Length);
    memcpy(&Digest, Data + CHUNK_LIST_DIGEST_OFFSET_FIELD, sizeof Digest);
    if (Length > Size || Digest > Length || Length - Digest < CHUNK_LIST_DIGEST_SIZE)
      abort();
  }
  return 0;
}
