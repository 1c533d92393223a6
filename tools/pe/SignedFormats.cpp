// Signed images and buffers: layout and digests.
#include "tools/pe/SignedFormats.h"

#include <openssl/evp.h>

namespace pe {

namespace {

// Lays out and hashes the signed forms. The expected order is that PrepareSignedPe appends an
// 8-aligned trailer and points the security directory at it, SignedPeDigest hashes the image
// around that trailer, and WriteBlock fills the signature block at the trailer plus 8.
// FindSignedPeTrailer recognises a trailer made this way in an existing image. Both digest
// functions feed pieces to Sha256 and, from version 2 on, add the Flag byte. BuildContainer packs
// an image and its block as two slices behind a multi-arch header.
constexpr uint64_t kDosHeaderSize = sizeof(EFI_IMAGE_DOS_HEADER);
// The offset is 4 signature bytes, then the 20-byte file header, then 64 bytes into the optional
// header, which is the same position in PE32 and PE32+.
constexpr uint64_t kCheckSumOffset = 88; // from the PE signature
constexpr uint64_t kCheckSumSize = 4;
constexpr uint64_t kTrailerAlignment = 8;
constexpr uint8_t kFlaggedVersion = 2;
constexpr EFI_GUID kTypeGuid = IMAGE_SIGNATURE_TYPE_GUID;
constexpr EFI_GUID kCertType = EFI_CERT_TYPE_RSA2048_SHA256_GUID;

// This is where the security directory entry ends. The digest skips the entry's 8 bytes, since
// PrepareSignedPe writes them after the image is laid out.
uint64_t SecurityEntryEnd(const PeFile &Pe) {
  return Pe.DirectoryEntryOffset(EFI_IMAGE_DIRECTORY_ENTRY_SECURITY) +
         sizeof(EFI_IMAGE_DATA_DIRECTORY);
}

} // namespace

void Sha256(const std::vector<std::pair<const uint8_t *, size_t>> &Pieces,
            uint8_t Digest[kSha256Size]) {
  EVP_MD_CTX *Context = EVP_MD_CTX_new();
  EVP_DigestInit_ex(Context, EVP_sha256(), nullptr);
  for (const auto &P : Pieces)
    EVP_DigestUpdate(Context, P.first, P.second);
  unsigned int Size = kSha256Size;
  EVP_DigestFinal_ex(Context, Digest, &Size);
  EVP_MD_CTX_free(Context);
}

bool PrepareSignedPe(PeFile *Pe, uint64_t *TrailerOffset, std::string *Error) {
  if (Pe->NumberOfRvaAndSizes <= EFI_IMAGE_DIRECTORY_ENTRY_SECURITY) {
    *Error = "the image has no security directory entry";
    return false;
  }
  if (Pe->Directory(EFI_IMAGE_DIRECTORY_ENTRY_SECURITY).Size != 0) {
    *Error = "the image carries a certificate table already";
    return false;
  }
  // The size is rounded up to a multiple of 8, so a 1001-byte image gets its trailer at 1008.
  uint64_t T = (Pe->Bytes.size() + kTrailerAlignment - 1) & ~(kTrailerAlignment - 1);
  // The trailer's offset must fit the 32-bit fields it is stored in: the directory entry and the
  // trailer's first word.
  if (T + SIGNED_PE_TRAILER_SIZE > 0xFFFFFFFFULL) {
    *Error = "the image is too large for a trailer";
    return false;
  }
  Pe->Bytes.resize(T + SIGNED_PE_TRAILER_SIZE, 0);
  // The trailer's first word holds the offset of the block that follows it, and the second holds
  // the block's size. FindSignedPeTrailer later checks both words.
  Pe->Write<uint32_t>(T, (uint32_t)T + 8);
  Pe->Write<uint32_t>(T + 4, IMAGE_SIGNATURE_BLOCK_SIZE);
  Pe->Write<EFI_IMAGE_DATA_DIRECTORY>(
      Pe->DirectoryEntryOffset(EFI_IMAGE_DIRECTORY_ENTRY_SECURITY),
      EFI_IMAGE_DATA_DIRECTORY{(uint32_t)T, SIGNED_PE_SECURITY_DIRECTORY_SIZE});
  *TrailerOffset = T;
  return true;
}

bool FindSignedPeTrailer(const PeFile &Pe, uint64_t *TrailerOffset, std::string *Error) {
  EFI_IMAGE_DATA_DIRECTORY Security = Pe.Directory(EFI_IMAGE_DIRECTORY_ENTRY_SECURITY);
  uint64_t T = Security.VirtualAddress;
  // An image with no security entry reads as {0, 0} and fails the size test. The offset must also
  // lie behind the security entry itself.
  if (Security.Size != SIGNED_PE_SECURITY_DIRECTORY_SIZE || T < SecurityEntryEnd(Pe) ||
      !Pe.InFile(T, SIGNED_PE_TRAILER_SIZE) || Pe.Read<uint32_t>(T) != T + 8 ||
      Pe.Read<uint32_t>(T + 4) != IMAGE_SIGNATURE_BLOCK_SIZE) {
    *Error = "the image has no signature trailer";
    return false;
  }
  *TrailerOffset = T;
  return true;
}

bool SignedPeDigest(const PeFile &Pe, uint64_t T, uint8_t Version, uint8_t Flag,
                    uint8_t Digest[kSha256Size], std::string *Error) {
  uint64_t L = Pe.Lfanew;
  uint64_t EntryEnd = SecurityEntryEnd(Pe);
  // The trailer must lie behind the security entry so that the pieces below are in order and their
  // lengths do not wrap.
  if (Pe.NumberOfRvaAndSizes <= EFI_IMAGE_DIRECTORY_ENTRY_SECURITY || T < EntryEnd ||
      !Pe.InFile(T, SIGNED_PE_TRAILER_SIZE)) {
    *Error = "the trailer does not lie behind the headers in the file";
    return false;
  }
  const uint8_t *B = Pe.Bytes.data();
  std::vector<std::pair<const uint8_t *, size_t>> Pieces;
  // When the PE signature is at offset 0, there is no separate DOS header to hash.
  if (L != 0)
    Pieces.push_back({B, kDosHeaderSize});
  // The first piece runs from the PE signature up to the CheckSum field, the next up to the
  // security entry, and the next from there to the trailer. The trailer itself is left out because
  // it holds the block being signed.
  Pieces.push_back({B + L, kCheckSumOffset});
  uint64_t AfterCheckSum = L + kCheckSumOffset + kCheckSumSize;
  Pieces.push_back(
      {B + AfterCheckSum, EntryEnd - sizeof(EFI_IMAGE_DATA_DIRECTORY) - AfterCheckSum});
  Pieces.push_back({B + EntryEnd, T - EntryEnd});
  // From version 2 on, the Flag byte is hashed between the image before the trailer and the bytes
  // after it, so changing the flag changes the digest.
  if (Version >= kFlaggedVersion)
    Pieces.push_back({&Flag, 1});
  uint64_t After = T + SIGNED_PE_TRAILER_SIZE;
  // When nothing follows the trailer, this piece is empty.
  Pieces.push_back({B + After, Pe.Bytes.size() - After});
  Sha256(Pieces, Digest);
  return true;
}

void SignedBufferDigest(const std::vector<uint8_t> &Data, uint8_t Version, uint8_t Flag,
                        uint8_t Digest[kSha256Size]) {
  std::vector<std::pair<const uint8_t *, size_t>> Pieces = {{Data.data(), Data.size()}};
  if (Version >= kFlaggedVersion)
    Pieces.push_back({&Flag, 1});
  Sha256(Pieces, Digest);
}

void WriteBlock(uint8_t *At, uint8_t Version, uint8_t Flag, const uint8_t *Modulus,
                const uint8_t *Signature) {
  // Zero-initialising the block leaves every field not set below, and any padding, as zero.
  IMAGE_SIGNATURE_BLOCK Block = {};
  Block.Size = IMAGE_SIGNATURE_BLOCK_SIZE;
  Block.Version = Version;
  Block.Flag = Flag;
  Block.Magic = IMAGE_SIGNATURE_BLOCK_MAGIC;
  Block.TypeGuid = kTypeGuid;
  Block.CertType = kCertType;
  std::memcpy(Block.PublicKey, Modulus, RSA2048_SIZE);
  std::memcpy(Block.Signature, Signature, RSA2048_SIZE);
  std::memcpy(At, &Block, sizeof(Block));
}

std::vector<uint8_t> BuildContainer(const std::vector<uint8_t> &Image, const uint8_t *Block,
                                    uint32_t CpuSubtype) {
  MULTI_ARCH_HEADER H = {};
  H.Magic = MULTI_ARCH_MAGIC;
  H.Count = MULTI_ARCH_SLICE_COUNT;
  // Slice 0 holds the image directly behind the header, and slice 1 holds the block directly
  // behind the image. Their offsets and sizes are stored in 32 bits.
  H.Slices[0] = {MULTI_ARCH_CPU_X64, CpuSubtype, MULTI_ARCH_HEADER_SIZE, (uint32_t)Image.size(), 0};
  H.Slices[1] = {MULTI_ARCH_CPU_SIGNATURE, CpuSubtype,
                 (uint32_t)(MULTI_ARCH_HEADER_SIZE + Image.size()), IMAGE_SIGNATURE_BLOCK_SIZE, 0};
  std::vector<uint8_t> Out(sizeof(H));
  std::memcpy(Out.data(), &H, sizeof(H));
  Out.insert(Out.end(), Image.begin(), Image.end());
  Out.insert(Out.end(), Block, Block + IMAGE_SIGNATURE_BLOCK_SIZE);
  return Out;
}

} // namespace pe
