// The signed forms the image signer writes (see include/SignedImage.h): a
// PE image with its signature trailer, the two-slice container, and signed
// buffers. The digests are computed here, by the tools' own code, from the
// formats' definitions.
//
//   pe::PeFile Pe = ...;
//   uint64_t T;
//   pe::PrepareSignedPe(&Pe, &T, &Error);            // trailer room, security directory
//   uint8_t Digest[32];
//   pe::SignedPeDigest(Pe, T, Version, Flag, Digest, &Error);
//   ... sign Digest ...
//   pe::WriteBlock(Pe.Bytes.data() + T + 8, Version, Flag, Modulus, Signature);
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "SignedImage.h"
#include "tools/pe/PeFile.h"

namespace pe {

constexpr size_t kSha256Size = 32;

// SHA-256 of the pieces, in order.
void Sha256(const std::vector<std::pair<const uint8_t *, size_t>> &Pieces,
            uint8_t Digest[kSha256Size]);

// Pads the image to 8 bytes, appends a zeroed trailer there and points the
// security directory (Size 8) at it. False for an image with fewer than
// five data directories or a certificate table already.
bool PrepareSignedPe(PeFile *Pe, uint64_t *TrailerOffset, std::string *Error);

// The trailer offset of an image PrepareSignedPe made (or image-sign
// signed). False when the image has no such trailer.
bool FindSignedPeTrailer(const PeFile &Pe, uint64_t *TrailerOffset, std::string *Error);

// The signed digest of the image with its trailer at TrailerOffset, as a
// block of Version and Flag would make it.
bool SignedPeDigest(const PeFile &Pe, uint64_t TrailerOffset, uint8_t Version, uint8_t Flag,
                    uint8_t Digest[kSha256Size], std::string *Error);

// The signed digest of a buffer that a block of Version and Flag follows.
void SignedBufferDigest(const std::vector<uint8_t> &Data, uint8_t Version, uint8_t Flag,
                        uint8_t Digest[kSha256Size]);

// Fills an IMAGE_SIGNATURE_BLOCK at At.
void WriteBlock(uint8_t *At, uint8_t Version, uint8_t Flag, const uint8_t *Modulus,
                const uint8_t *Signature);

// The two-slice container of Image and its signature slice Block.
std::vector<uint8_t> BuildContainer(const std::vector<uint8_t> &Image, const uint8_t *Block,
                                    uint32_t CpuSubtype);

} // namespace pe
