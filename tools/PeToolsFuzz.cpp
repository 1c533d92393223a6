// libFuzzer target: the tools' PE reader and what the tools do with what
// it accepts (the KVXB rewrite, the TE conversion, the signed-image
// trailer and digest), on any bytes. Each output is checked where the
// tools promise something about it.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "tools/pe/Kvxb.h"
#include "tools/pe/SignedFormats.h"
#include "tools/pe/TeImage.h"

namespace {

void Check(bool Condition) {
  if (!Condition)
    abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  pe::PeFile Pe;
  std::string Error;
  if (!pe::PeFile::Parse(std::vector<uint8_t>(Data, Data + Size), &Pe, &Error))
    return 0;

  pe::PeFile Kvxb = Pe;
  if (pe::ConvertToKvxb(&Kvxb, &Error)) {
    // The record keeps its place: the file keeps its size.
    Check(Kvxb.Bytes.size() == Size);
    pe::PeFile Again = Kvxb;
    Check(pe::ConvertToKvxb(&Again, &Error) && Again.Bytes == Kvxb.Bytes);
  }

  std::vector<uint8_t> Te;
  if (pe::ConvertToTe(Pe, &Te, &Error)) {
    EFI_TE_IMAGE_HEADER H;
    Check(Te.size() >= sizeof(H));
    std::memcpy(&H, Te.data(), sizeof(H));
    Check(H.Signature == EFI_TE_IMAGE_HEADER_SIGNATURE && H.NumberOfSections == Pe.Sections.size());
  }

  uint64_t T;
  uint8_t Digest[pe::kSha256Size];
  if (pe::FindSignedPeTrailer(Pe, &T, &Error))
    Check(pe::SignedPeDigest(Pe, T, 2, 0, Digest, &Error));
  pe::PeFile Signed = Pe;
  if (pe::PrepareSignedPe(&Signed, &T, &Error)) {
    Check(T % 8 == 0 && T + SIGNED_PE_TRAILER_SIZE == Signed.Bytes.size());
    Check(pe::SignedPeDigest(Signed, T, 1, 0, Digest, &Error));
  }
  return 0;
}
