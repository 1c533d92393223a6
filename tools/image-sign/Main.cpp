// image-sign: signs an image or a buffer with an RSA-2048 key (PKCS#1 v1.5
// over a SHA-256 digest), in the forms the firmware verifies.
//
//   image-sign pe        --key KEY.pem [--block-version 1|2] [--flag N] IN.efi OUT.efi
//   image-sign container --key KEY.pem [--block-version 1|2] [--flag N] [--subtype N] SIGNED.efi
//   OUT image-sign buffer    --key KEY.pem [--block-version 1|2] [--flag N] IN OUT image-sign comp
//   --key KEY.pem [--block-version 1|2] [--flag N] IN OUT
//
// pe: a trailer at the image's 8-aligned end, named by its security
// directory. container: the image (itself signed by `pe`) and a signature
// slice over it. buffer: the data followed by its signature block; comp:
// the same for data that begins with 'comp'. --print-digest writes the
// signed digest in hex on standard output. The key is a PEM private key.
// Exit status: 0 written, 1 refused (key, input or output), 2 a bad
// command line, or an output that is the key or the input.
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "tools/common/CommandLine.h"
#include "tools/common/Hex.h"
#include "tools/common/HostFile.h"
#include "tools/common/Numbers.h"
#include "tools/common/Text.h"
#include "tools/pe/SignedFormats.h"

namespace {

struct Options {
  std::string Mode, Key, In, Out;
  uint8_t Version = 2;
  uint8_t Flag = 0;
  uint32_t Subtype = 3; // every x86-64 processor
  bool PrintDigest = false;
};

// The RSA-2048 key and its modulus, big-endian.
struct Key {
  EVP_PKEY *Pkey = nullptr;
  uint8_t Modulus[RSA2048_SIZE];
  ~Key() { EVP_PKEY_free(Pkey); }
};

// A PEM key is a few KiB; the bound keeps a wrong file from being read whole.
constexpr uint64_t kMaxKeyFileBytes = 1ULL << 20;

bool LoadKey(const std::string &Path, Key *K, std::string *Error) {
  std::vector<uint8_t> Text;
  if (!host::ReadInputFile(Path, {"key", kMaxKeyFileBytes, false}, &Text, Error))
    return false;
  const std::string Named = host::Printable(Path) + ": ";
  BIO *Memory = BIO_new_mem_buf(Text.data(), (int)Text.size());
  if (Memory != nullptr)
    K->Pkey = PEM_read_bio_PrivateKey(Memory, nullptr, nullptr, nullptr);
  BIO_free(Memory);
  if (K->Pkey == nullptr || EVP_PKEY_get_base_id(K->Pkey) != EVP_PKEY_RSA ||
      EVP_PKEY_get_bits(K->Pkey) != (int)RSA2048_SIZE * 8) {
    *Error = Named + "not an RSA-2048 private key";
    return false;
  }
  BIGNUM *N = nullptr;
  bool Ok = EVP_PKEY_get_bn_param(K->Pkey, OSSL_PKEY_PARAM_RSA_N, &N) == 1 &&
            BN_bn2binpad(N, K->Modulus, RSA2048_SIZE) == (int)RSA2048_SIZE;
  BN_free(N);
  if (!Ok)
    *Error = Named + "the modulus cannot be read";
  return Ok;
}

bool Sign(const Key &K, const uint8_t *Digest, uint8_t Signature[RSA2048_SIZE],
          std::string *Error) {
  EVP_PKEY_CTX *C = EVP_PKEY_CTX_new(K.Pkey, nullptr);
  size_t Size = RSA2048_SIZE;
  bool Ok = C != nullptr && EVP_PKEY_sign_init(C) == 1 &&
            EVP_PKEY_CTX_set_rsa_padding(C, RSA_PKCS1_PADDING) == 1 &&
            EVP_PKEY_CTX_set_signature_md(C, EVP_sha256()) == 1 &&
            EVP_PKEY_sign(C, Signature, &Size, Digest, pe::kSha256Size) == 1 &&
            Size == RSA2048_SIZE;
  EVP_PKEY_CTX_free(C);
  if (!Ok)
    *Error = "signing failed";
  return Ok;
}

// The signed form of In, and the digest signed.
bool SignInput(const Options &O, const Key &K, std::vector<uint8_t> In, uint8_t *Digest,
               std::vector<uint8_t> *Signed, std::string *Error) {
  uint8_t Signature[RSA2048_SIZE];
  std::vector<uint8_t> &Out = *Signed;

  if (O.Mode == "pe" || O.Mode == "container") {
    pe::PeFile Pe;
    uint64_t T;
    if (!pe::PeFile::Parse(std::move(In), &Pe, Error))
      return false;
    bool Ok = O.Mode == "pe" ? pe::PrepareSignedPe(&Pe, &T, Error)
                             : pe::FindSignedPeTrailer(Pe, &T, Error);
    if (!Ok || !pe::SignedPeDigest(Pe, T, O.Version, O.Flag, Digest, Error) ||
        !Sign(K, Digest, Signature, Error))
      return false;
    if (O.Mode == "pe") {
      pe::WriteBlock(Pe.Bytes.data() + T + 8, O.Version, O.Flag, K.Modulus, Signature);
      Pe.UpdateCheckSum();
      Out = std::move(Pe.Bytes);
    } else {
      uint8_t Block[IMAGE_SIGNATURE_BLOCK_SIZE];
      pe::WriteBlock(Block, O.Version, O.Flag, K.Modulus, Signature);
      Out = pe::BuildContainer(Pe.Bytes, Block, O.Subtype);
    }
  } else {
    if (O.Mode == "comp" && (In.size() < sizeof(uint32_t) || In[0] != 'c' || In[1] != 'o' ||
                             In[2] != 'm' || In[3] != 'p')) {
      *Error = "does not begin with 'comp'";
      return false;
    }
    pe::SignedBufferDigest(In, O.Version, O.Flag, Digest);
    if (!Sign(K, Digest, Signature, Error))
      return false;
    Out = std::move(In);
    Out.resize(Out.size() + IMAGE_SIGNATURE_BLOCK_SIZE);
    pe::WriteBlock(Out.data() + Out.size() - IMAGE_SIGNATURE_BLOCK_SIZE, O.Version, O.Flag,
                   K.Modulus, Signature);
  }
  return true;
}

// Every error names its file: the key, the input or the output.
bool Run(const Options &O, std::string *Error) {
  Key K;
  std::vector<uint8_t> In, Out;
  uint8_t Digest[pe::kSha256Size];
  const bool Image = O.Mode == "pe" || O.Mode == "container";
  if (!LoadKey(O.Key, &K, Error) || !pe::ReadFile(O.In, &In, Error, Image ? "image" : "input"))
    return false;
  if (!SignInput(O, K, std::move(In), Digest, &Out, Error)) {
    *Error = host::Printable(O.In) + ": " + *Error;
    return false;
  }
  if (!pe::WriteFile(O.Out, Out, Error, "output"))
    return false;
  if (O.PrintDigest)
    std::printf("%s\n", host::HexBytes(Digest, pe::kSha256Size).c_str());
  return true;
}

} // namespace

int main(int Argc, char **Argv) {
  host::Tool T("image-sign", "Signs an image or a buffer with an RSA-2048 key (PKCS#1 v1.5 over a "
                             "SHA-256 digest), in the forms the firmware verifies.");
  Options O;
  std::string Version = "2", Flag = "0", Subtype = "3";
  CLI::App &App = T.App();
  App.add_option("MODE", O.Mode,
                 "pe: a trailer at the image's end; container: the signed image and a signature "
                 "slice over it; buffer: the data and its signature block; comp: the same for "
                 "data that begins with 'comp'")
      ->required()
      ->check(CLI::IsMember({"pe", "container", "buffer", "comp"}));
  App.add_option("IN", O.In, "The image or data to sign")->required();
  App.add_option("OUT", O.Out, "Where the signed form goes")->required();
  App.add_option("--key", O.Key, "The RSA-2048 private key, in PEM form")
      ->type_name("KEY.pem")
      ->required();
  App.add_option("--block-version", Version, "The signature block's version (1 or 2)")
      ->type_name("N")
      ->capture_default_str();
  App.add_option("--flag", Flag, "The signature block's flag byte")
      ->type_name("N")
      ->capture_default_str();
  App.add_option("--subtype", Subtype, "A container's processor subtype (3: every x86-64)")
      ->type_name("N")
      ->capture_default_str();
  App.add_flag("--print-digest", O.PrintDigest, "Print the signed SHA-256 digest in hex");
  if (std::optional<int> Status = T.Parse(Argc, Argv))
    return *Status;
  uint64_t V;
  std::string Why;
  if (!host::ParseNumberIn(Version, host::NumberKind::Plain, 1, 2, &V, &Why))
    return T.Fail("--block-version", Why);
  O.Version = (uint8_t)V;
  if (!host::ParseNumberIn(Flag, host::NumberKind::Plain, 0, 0xFF, &V, &Why))
    return T.Fail("--flag", Why);
  O.Flag = (uint8_t)V;
  if (!host::ParseNumberIn(Subtype, host::NumberKind::Plain, 0, 0xFFFFFFFF, &V, &Why))
    return T.Fail("--subtype", Why);
  O.Subtype = (uint32_t)V;
  // The signed form replaces its file whole: it may be neither the key nor
  // the data it signs.
  const char *InWhat = O.Mode == "pe" || O.Mode == "container" ? "image" : "input";
  if (!host::CheckOutputIsNoInput(O.Out, "output", O.Key, "key", &Why) ||
      !host::CheckOutputIsNoInput(O.Out, "output", O.In, InWhat, &Why))
    return T.Fail("", Why);
  std::string Error;
  if (!Run(O, &Error)) {
    std::fprintf(stderr, "image-sign: %s\n", Error.c_str());
    return 1;
  }
  return 0;
}
