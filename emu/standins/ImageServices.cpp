// The hash service, RSA verification, the trusted-key store and the
// byte-code interpreter double.
#include "emu/standins/ImageServices.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <cstring>

#include "emu/machine/HostFile.h"
#include "emu/standins/Internal.h"
#include "tools/common/Text.h"
#include "uefi/Guids.h"

namespace emu::standins {

namespace {

// Every key PublicKeyOf builds gets this exponent. RsaVerify receives only a modulus, so the
// exponent is fixed here.
constexpr uint32_t kRsaPublicExponent = 65537;

// One child of the hash service: its protocol first, so that This leads
// back to it.
struct HashChild {
  // ChildOf finds a child by comparing This with this field's address. The field is the interface
  // installed on the child's handle, so the struct must not be copied or moved while it is
  // installed.
  EFI_HASH_PROTOCOL Protocol;
  EFI_HANDLE Handle = nullptr;
  // Digest context carried between calls so that Extend can continue it. It is null until the
  // child's first Hash call and is freed in HashDestroyChild.
  EVP_MD_CTX *Running = nullptr;
};

// Allocated once and never freed, so the list of children stays valid whatever the order of static
// destruction.
std::vector<HashChild *> &LiveChildren() {
  static auto *Children = new std::vector<HashChild *>;
  return *Children;
}

// A linear search over the live children. A This that was destroyed or never came from CreateChild
// yields null, and both hash members answer that with EFI_INVALID_PARAMETER.
HashChild *ChildOf(const EFI_HASH_PROTOCOL *This) {
  for (HashChild *C : LiveChildren())
    if (&C->Protocol == This)
      return C;
  return nullptr;
}

ImageServicesState &S() {
  return ImageSecurity();
}

EFI_STATUS EFIAPI HashGetHashSize(const EFI_HASH_PROTOCOL *This, const EFI_GUID *HashAlgorithm,
                                  UINTN *HashSize) {
  // Counted before any check, so refused queries are counted as well.
  ++S().Hash.SizeQueries;
  if (ChildOf(This) == nullptr || HashAlgorithm == nullptr || HashSize == nullptr)
    return EFI_INVALID_PARAMETER;
  // SHA-256 is the only algorithm known here. Any other GUID gets EFI_UNSUPPORTED, but only after
  // the parameter checks have passed.
  if (std::memcmp(HashAlgorithm, &gEfiHashAlgorithmSha256Guid, sizeof(EFI_GUID)) != 0)
    return EFI_UNSUPPORTED;
  *HashSize = kSha256Size;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI HashHash(const EFI_HASH_PROTOCOL *This, const EFI_GUID *HashAlgorithm,
                           BOOLEAN Extend, const UINT8 *Message, UINT64 MessageSize,
                           EFI_HASH_OUTPUT *Hash) {
  HashChild *Child = ChildOf(This);
  // Message may be null only when MessageSize is 0. A missing output buffer is refused before any
  // hashing.
  if (Child == nullptr || HashAlgorithm == nullptr || Hash == nullptr ||
      Hash->Sha256Hash == nullptr || (Message == nullptr && MessageSize != 0))
    return EFI_INVALID_PARAMETER;
  if (std::memcmp(HashAlgorithm, &gEfiHashAlgorithmSha256Guid, sizeof(EFI_GUID)) != 0)
    return EFI_UNSUPPORTED;
  // A continuation with nothing to continue starts a digest.
  if (!Extend || Child->Running == nullptr) {
    // A child keeps one context for its whole life. A restart re-initialises that context instead
    // of allocating a new one.
    if (Child->Running == nullptr)
      Child->Running = EVP_MD_CTX_new();
    EVP_DigestInit_ex(Child->Running, EVP_sha256(), nullptr);
  }
  EVP_DigestUpdate(Child->Running, Message, MessageSize);
  // Finalising would end the running digest, so a copy is finalised and the original stays open.
  // Example: Hash("ab", Extend FALSE) writes SHA-256("ab"), then Hash("c", TRUE) writes
  // SHA-256("abc").
  EVP_MD_CTX *SoFar = EVP_MD_CTX_new();
  EVP_MD_CTX_copy_ex(SoFar, Child->Running);
  Sha256Digest Digest;
  unsigned int Size = kSha256Size;
  EVP_DigestFinal_ex(SoFar, Digest.data(), &Size);
  EVP_MD_CTX_free(SoFar);
  std::memcpy(*Hash->Sha256Hash, Digest.data(), kSha256Size);
  // Only calls that get this far are recorded, each with the digest it wrote. Refused calls leave
  // Calls unchanged.
  S().Hash.Calls.push_back({Child->Handle, Extend != FALSE, MessageSize, Digest});
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI HashCreateChild(EFI_SERVICE_BINDING_PROTOCOL *, EFI_HANDLE *ChildHandle) {
  EFI_BOOT_SERVICES *Bs = StandIns().BootServices;
  if (ChildHandle == nullptr || Bs == nullptr)
    return EFI_INVALID_PARAMETER;
  auto *Child = new HashChild;
  Child->Protocol = {HashGetHashSize, HashHash};
  // The caller's handle is used as given: a null one makes InstallProtocolInterface create a new
  // handle, and a non-null one receives the protocol in addition to what it has.
  EFI_HANDLE Handle = *ChildHandle;
  EFI_STATUS Status = Bs->InstallProtocolInterface(&Handle, &gEfiHashProtocolGuid,
                                                   EFI_NATIVE_INTERFACE, &Child->Protocol);
  // A failed install frees the child before it is listed, so LiveChildren and Hash.Children never
  // hold it.
  if (EFI_ERROR(Status)) {
    delete Child;
    return Status;
  }
  Child->Handle = Handle;
  *ChildHandle = Handle;
  LiveChildren().push_back(Child);
  S().Hash.Children.push_back(Handle);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI HashDestroyChild(EFI_SERVICE_BINDING_PROTOCOL *, EFI_HANDLE ChildHandle) {
  auto &Live = LiveChildren();
  // Lookup is by handle, not by protocol address. An unknown or already destroyed handle gets
  // EFI_INVALID_PARAMETER.
  auto It = std::find_if(Live.begin(), Live.end(),
                         [&](HashChild *C) { return C->Handle == ChildHandle; });
  if (It == Live.end())
    return EFI_INVALID_PARAMETER;
  HashChild *Child = *It;
  EFI_STATUS Status = StandIns().BootServices->UninstallProtocolInterface(
      ChildHandle, &gEfiHashProtocolGuid, &Child->Protocol);
  // When the uninstall fails, the child stays listed and keeps its running digest.
  if (EFI_ERROR(Status))
    return Status;
  Live.erase(It);
  auto &Handles = S().Hash.Children;
  Handles.erase(std::remove(Handles.begin(), Handles.end(), ChildHandle), Handles.end());
  // EVP_MD_CTX_free ignores null, so a child that never hashed is released the same way.
  EVP_MD_CTX_free(Child->Running);
  delete Child;
  return EFI_SUCCESS;
}

// The public key of modulus N (big-endian) and exponent 65537.
EVP_PKEY *PublicKeyOf(const uint8_t *Modulus) {
  // The modulus is read as exactly RSA2048_SIZE big-endian bytes, so the caller must supply that
  // many.
  BIGNUM *N = BN_bin2bn(Modulus, RSA2048_SIZE, nullptr);
  BIGNUM *E = BN_new();
  BN_set_word(E, kRsaPublicExponent);
  // N and E go into an OSSL_PARAM list, which EVP_PKEY_fromdata turns into a key with only a
  // public half.
  OSSL_PARAM_BLD *Build = OSSL_PARAM_BLD_new();
  OSSL_PARAM_BLD_push_BN(Build, OSSL_PKEY_PARAM_RSA_N, N);
  OSSL_PARAM_BLD_push_BN(Build, OSSL_PKEY_PARAM_RSA_E, E);
  OSSL_PARAM *Params = OSSL_PARAM_BLD_to_param(Build);
  EVP_PKEY_CTX *Context = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
  EVP_PKEY *Key = nullptr;
  // Any failure leaves Key null. The cleanup below runs in both cases.
  if (Context == nullptr || Params == nullptr || EVP_PKEY_fromdata_init(Context) != 1 ||
      EVP_PKEY_fromdata(Context, &Key, EVP_PKEY_PUBLIC_KEY, Params) != 1)
    Key = nullptr;
  // Each builder object is freed whatever the outcome, since the finished key keeps no reference
  // to them.
  EVP_PKEY_CTX_free(Context);
  OSSL_PARAM_free(Params);
  OSSL_PARAM_BLD_free(Build);
  BN_free(E);
  BN_free(N);
  return Key;
}

EFI_STATUS OpenSslVerify(const RsaCall &Call) {
  EVP_PKEY *Key = PublicKeyOf(Call.PublicKey.data());
  if (Key == nullptr)
    return EFI_SECURITY_VIOLATION;
  EVP_PKEY_CTX *Context = EVP_PKEY_CTX_new(Key, nullptr);
  // With PKCS#1 v1.5 and SHA-256 set as the signature digest, OpenSSL wraps Digest in the SHA-256
  // DigestInfo before comparing. Digest must therefore be the raw hash, not a DigestInfo.
  bool Valid = Context != nullptr && EVP_PKEY_verify_init(Context) == 1 &&
               EVP_PKEY_CTX_set_rsa_padding(Context, RSA_PKCS1_PADDING) == 1 &&
               EVP_PKEY_CTX_set_signature_md(Context, EVP_sha256()) == 1 &&
               EVP_PKEY_verify(Context, Call.Signature.data(), RSA2048_SIZE, Call.Digest.data(),
                               Call.Digest.size()) == 1;
  EVP_PKEY_CTX_free(Context);
  EVP_PKEY_free(Key);
  return Valid ? EFI_SUCCESS : EFI_SECURITY_VIOLATION;
}

EFI_STATUS EFIAPI RsaVerify(RSA_VERIFY_PROTOCOL *, const VOID *Digest, UINTN DigestSize,
                            const VOID *PublicKey, const VOID *Signature) {
  // Only a digest of kSha256Size bytes is accepted, and this is checked before the pointers.
  if (DigestSize != kSha256Size)
    return EFI_INVALID_PARAMETER;
  if (Digest == nullptr || PublicKey == nullptr || Signature == nullptr)
    return EFI_INVALID_PARAMETER;
  // The inputs are copied into the record, so the callback and the saved entry in Calls do not
  // depend on the caller's buffers.
  RsaCall Call;
  Call.Digest.assign((const uint8_t *)Digest, (const uint8_t *)Digest + DigestSize);
  std::memcpy(Call.PublicKey.data(), PublicKey, RSA2048_SIZE);
  std::memcpy(Call.Signature.data(), Signature, RSA2048_SIZE);
  RsaStandIn &R = S().Rsa;
  // A set Callback replaces OpenSSL entirely, and its status is returned unchanged.
  Call.Result = R.Callback ? R.Callback(Call) : OpenSslVerify(Call);
  // Recorded after the verdict, so failed verifications appear too. Parameter errors return
  // earlier and are not recorded.
  R.Calls.push_back(Call);
  return Call.Result;
}

EFI_STATUS EFIAPI KeyStoreGetPolicy(TRUSTED_KEY_STORE_PROTOCOL *, UINT32 *Flags) {
  KeyStoreStandIn &K = S().KeyStore;
  // Counted before the checks, so queries with a null Flags count as well.
  ++K.PolicyQueries;
  if (Flags == nullptr)
    return EFI_INVALID_PARAMETER;
  // A scripted PolicyStatus error takes precedence, and Flags is left untouched.
  if (EFI_ERROR(K.PolicyStatus))
    return K.PolicyStatus;
  *Flags = K.Policy;
  return EFI_SUCCESS;
}

EFI_STATUS KeyAnswer(UINTN Index, const EFI_GUID *CertType, UINTN *Size, VOID *Buffer) {
  KeyStoreStandIn &K = S().KeyStore;
  // The checks run in this order: index range, scripted slot error, certificate type, size. A
  // scripted slot error is therefore returned even for a wrong certificate type.
  if (Index >= TRUSTED_KEY_SLOTS || Size == nullptr)
    return EFI_INVALID_PARAMETER;
  if (EFI_ERROR(K.SlotStatus[Index]))
    return K.SlotStatus[Index];
  const std::vector<uint8_t> &Key = K.Keys[Index];
  // Only the RSA2048_SHA256 certificate type finds a key. A null or other type is EFI_NOT_FOUND.
  if (CertType == nullptr ||
      std::memcmp(CertType, &gEfiCertTypeRsa2048Sha256Guid, sizeof(EFI_GUID)) != 0)
    return EFI_NOT_FOUND;
  // The size probe answers for an empty slot too: a key of 0 bytes, which
  // no search takes.
  if (Buffer == nullptr || *Size < Key.size()) {
    *Size = Key.size();
    return EFI_BUFFER_TOO_SMALL;
  }
  // Reached only with a buffer of at least the key's length. Example: a 256-byte key probed with
  // *Size 0 gets EFI_BUFFER_TOO_SMALL and *Size 256, and a retry with 256 bytes copies it.
  std::memcpy(Buffer, Key.data(), Key.size());
  *Size = Key.size();
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI KeyStoreGetKey(TRUSTED_KEY_STORE_PROTOCOL *, UINTN Index,
                                 const EFI_GUID *CertType, UINTN *Size, VOID *Buffer) {
  // SizeIn is taken before KeyAnswer rewrites *Size, so the record shows the size the caller
  // offered.
  KeyCall Call{Index, Size != nullptr ? *Size : 0, Buffer != nullptr, EFI_SUCCESS};
  Call.Result = KeyAnswer(Index, CertType, Size, Buffer);
  S().KeyStore.Calls.push_back(Call);
  return Call.Result;
}

EFI_STATUS EFIAPI EbcThunk(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  EbcStandIn &E = S().Ebc;
  void *Entry = nullptr;
  // The loop does not stop at the first match, so the last registration for an image wins. An
  // image with no thunk is recorded with a null entry.
  for (const auto &T : E.Thunks)
    if (T.first == ImageHandle)
      Entry = T.second;
  E.EntryCalls.push_back({ImageHandle, Entry, SystemTable});
  // No byte code runs: every entry call returns the scripted EntryResult.
  return E.EntryResult;
}

EFI_STATUS EFIAPI EbcCreateThunk(EFI_EBC_PROTOCOL *, EFI_HANDLE ImageHandle, VOID *EbcEntryPoint,
                                 VOID **Thunk) {
  EbcStandIn &E = S().Ebc;
  if (Thunk == nullptr)
    return EFI_INVALID_PARAMETER;
  // On a scripted failure nothing is added to Thunks and *Thunk is left unset.
  if (EFI_ERROR(E.CreateThunkResult))
    return E.CreateThunkResult;
  E.Thunks.push_back({ImageHandle, EbcEntryPoint});
  *Thunk = (VOID *)EbcThunk;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI EbcUnloadImage(EFI_EBC_PROTOCOL *, EFI_HANDLE ImageHandle) {
  // Unload only records the handle. The image's Thunks entries stay, so a later entry call still
  // finds its byte-code entry.
  S().Ebc.Unloaded.push_back(ImageHandle);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI EbcRegisterICacheFlush(EFI_EBC_PROTOCOL *, EBC_ICACHE_FLUSH Flush) {
  EbcStandIn &E = S().Ebc;
  E.Flush = Flush;
  // The interpreter flushes what it writes; the routine is tried at once.
  E.FlushResult = Flush != nullptr ? Flush(0, 0) : EFI_INVALID_PARAMETER;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI EbcGetVersion(EFI_EBC_PROTOCOL *, UINT64 *Version) {
  if (Version == nullptr)
    return EFI_INVALID_PARAMETER;
  *Version = 0x00010000;
  return EFI_SUCCESS;
}

} // namespace

ImageServicesState &ImageSecurity() {
  // Made once and never destroyed, like the other stand-ins' state.
  static ImageServicesState *State = [] {
    auto *St = new ImageServicesState;
    // The protocol records are filled here once. Their addresses stay fixed because State is never
    // freed, which the handles installed later rely on.
    St->Hash.Binding = {HashCreateChild, HashDestroyChild};
    St->Rsa.Protocol = {RsaVerify};
    St->KeyStore.Protocol = {KeyStoreGetPolicy, KeyStoreGetKey};
    St->Ebc.Protocol = {EbcCreateThunk, EbcUnloadImage, EbcRegisterICacheFlush, EbcGetVersion};
    return St;
  }();
  return *State;
}

EFI_STATUS EFIAPI InstallHashStandIn(EFI_HANDLE, EFI_SYSTEM_TABLE *SystemTable) {
  // InstallOnce binds the tables and refuses a second install while Hash.Handle is set.
  return internal::InstallOnce(SystemTable, &S().Hash.Handle, &gEfiHashServiceBindingProtocolGuid,
                               &S().Hash.Binding);
}

EFI_STATUS EFIAPI InstallRsaVerifyStandIn(EFI_HANDLE, EFI_SYSTEM_TABLE *SystemTable) {
  return internal::InstallOnce(SystemTable, &S().Rsa.Handle, &gRsaVerifyProtocolGuid,
                               &S().Rsa.Protocol);
}

EFI_STATUS EFIAPI InstallKeyStoreStandIn(EFI_HANDLE, EFI_SYSTEM_TABLE *SystemTable) {
  return internal::InstallOnce(SystemTable, &S().KeyStore.Handle, &gTrustedKeyStoreProtocolGuid,
                               &S().KeyStore.Protocol);
}

EFI_STATUS EFIAPI InstallEbcStandIn(EFI_HANDLE, EFI_SYSTEM_TABLE *SystemTable) {
  return internal::InstallOnce(SystemTable, &S().Ebc.Handle, &gEfiEbcProtocolGuid,
                               &S().Ebc.Protocol);
}

EFI_STATUS EFIAPI InstallImageSecurityStandIns(EFI_HANDLE ImageHandle,
                                               EFI_SYSTEM_TABLE *SystemTable) {
  EFI_STATUS First = EFI_SUCCESS;
  // The byte-code interpreter is not in this list and needs its own InstallEbcStandIn.
  for (EFI_IMAGE_ENTRY_POINT Install :
       {InstallHashStandIn, InstallRsaVerifyStandIn, InstallKeyStoreStandIn}) {
    EFI_STATUS Status = Install(ImageHandle, SystemTable);
    // Only the first error is kept, and the remaining installers still run.
    if (EFI_ERROR(Status) && First == EFI_SUCCESS)
      First = Status;
  }
  return First;
}

bool RsaModulusOfPemFile(const std::string &Path, std::vector<uint8_t> *Modulus,
                         std::string *Error) {
  // A key file is a few KiB of text: the bound keeps a wrong path (a
  // device, a FIFO, a huge file) from being read without end.
  static const InputFileRule kRule = {"trusted key", 1ULL << 20, false};
  std::vector<uint8_t> Text;
  if (!ReadInputFile(Path, kRule, &Text, Error))
    return false;
  // Each attempt gets its own memory BIO over the same text, because a failed read consumes the
  // BIO.
  auto Read = [&](bool Private) {
    BIO *In = BIO_new_mem_buf(Text.data(), (int)Text.size());
    EVP_PKEY *Key = In == nullptr ? nullptr
                    : Private     ? PEM_read_bio_PrivateKey(In, nullptr, nullptr, nullptr)
                                  : PEM_read_bio_PUBKEY(In, nullptr, nullptr, nullptr);
    BIO_free(In);
    return Key;
  };
  // The public-key form is tried first, then the private-key form. Both carry the same modulus, so
  // either serves.
  EVP_PKEY *Key = Read(false);
  if (Key == nullptr)
    Key = Read(true);
  BIGNUM *N = nullptr;
  // A file that parses but holds a non-RSA key fails here, like an unreadable one.
  bool Ok = Key != nullptr && EVP_PKEY_get_base_id(Key) == EVP_PKEY_RSA &&
            EVP_PKEY_get_bn_param(Key, OSSL_PKEY_PARAM_RSA_N, &N) == 1;
  if (Ok) {
    // BN_num_bytes counts no leading zero bytes, so the modulus comes out at its minimal
    // big-endian length.
    Modulus->resize(BN_num_bytes(N));
    BN_bn2bin(N, Modulus->data());
  } else {
    *Error = "trusted key '" + host::Printable(Path) + "' is not a PEM file with an RSA key";
  }
  BN_free(N);
  EVP_PKEY_free(Key);
  return Ok;
}

bool ConfigureKeyStore(uint32_t Policy, const std::array<std::string, TRUSTED_KEY_SLOTS> &Files,
                       std::string *Error) {
  // All files are parsed into a local array first. The state changes only if every named file
  // parses, so one bad file leaves Policy and Keys as they were.
  std::array<std::vector<uint8_t>, TRUSTED_KEY_SLOTS> Keys;
  for (size_t I = 0; I < Files.size(); ++I) {
    if (!Files[I].empty() && !RsaModulusOfPemFile(Files[I], &Keys[I], Error))
      return false;
  }
  S().KeyStore.Policy = Policy;
  // Keys are replaced as a whole. A slot whose file name is empty ends up as an empty key even if
  // it held one before.
  S().KeyStore.Keys = Keys;
  return true;
}

Sha256Digest Sha256Of(const void *Data, size_t Size) {
  Sha256Digest Digest;
  unsigned int Length = kSha256Size;
  // Length is only an output here. The digest is always kSha256Size bytes.
  EVP_Digest(Data, Size, Digest.data(), &Length, EVP_sha256(), nullptr);
  return Digest;
}

} // namespace emu::standins
