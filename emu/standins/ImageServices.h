// What other firmware modules produce on a real board for the core's image
// loading: the hash service (SHA-256 by OpenSSL's libcrypto), RSA-2048
// signature checks, the trusted-key store with the platform's verification
// policy, and a byte-code interpreter double. Each records its calls;
// answers can be scripted.
//
//   InstallImageSecurityStandIns(ImageHandle, SystemTable);   // hash, RSA, key store
//   ImageSecurity().KeyStore.Keys[0] = RsaModulusOfPemFile("platform.pem");
//   ... LoadImage ...
//   EXPECT_EQ(ImageSecurity().Hash.Calls.back().Digest, Expected);
//
// Like the other stand-ins, the state is per process.
#pragma once
#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "SignedImage.h"
#include "uefi/Protocol/Ebc.h"
#include "uefi/Protocol/Hash.h"
#include "uefi/Protocol/ServiceBinding.h"

namespace emu::standins {

constexpr size_t kSha256Size = 32;
using Sha256Digest = std::array<uint8_t, kSha256Size>;

// ---- Hash service ------------------------------------------------------------------
//
// The service binding makes one child per CreateChild, each with its own
// running digest: Extend FALSE starts a new one, TRUE continues it, and
// each call writes the digest so far.

struct HashCall {
  EFI_HANDLE Child;
  bool Extend;
  uint64_t Size;
  Sha256Digest Digest; // what the call wrote
};

struct HashStandIn {
  EFI_SERVICE_BINDING_PROTOCOL Binding;
  EFI_HANDLE Handle = nullptr;
  std::vector<EFI_HANDLE> Children; // live ones
  std::vector<HashCall> Calls;
  uint64_t SizeQueries = 0;
};

// ---- RSA-2048 verification -----------------------------------------------------------

struct RsaCall {
  std::vector<uint8_t> Digest;
  std::array<uint8_t, RSA2048_SIZE> PublicKey;
  std::array<uint8_t, RSA2048_SIZE> Signature;
  EFI_STATUS Result;
};

struct RsaStandIn {
  RSA_VERIFY_PROTOCOL Protocol;
  // The verdict: the callback's when set, else OpenSSL's (public exponent
  // 65537, PKCS#1 v1.5 over the SHA-256 DigestInfo).
  std::function<EFI_STATUS(const RsaCall &)> Callback;
  std::vector<RsaCall> Calls;
  EFI_HANDLE Handle = nullptr;
};

// ---- Trusted-key store ---------------------------------------------------------------

struct KeyCall {
  uint64_t Index;
  uint64_t SizeIn;
  bool WithBuffer;
  EFI_STATUS Result;
};

struct KeyStoreStandIn {
  TRUSTED_KEY_STORE_PROTOCOL Protocol;
  uint32_t Policy = TRUSTED_KEY_POLICY_VERIFY_IMAGES;
  EFI_STATUS PolicyStatus = EFI_SUCCESS; // an error is GetPolicy's answer
  // Four slots of RSA2048_SHA256 keys (any length is kept; an empty slot
  // answers the size probe with 0 bytes).
  std::array<std::vector<uint8_t>, TRUSTED_KEY_SLOTS> Keys;
  // A slot's scripted answer: an error here is GetKey's answer for it.
  std::array<EFI_STATUS, TRUSTED_KEY_SLOTS> SlotStatus{};
  uint64_t PolicyQueries = 0;
  std::vector<KeyCall> Calls;
  EFI_HANDLE Handle = nullptr;
};

// ---- Byte-code interpreter double ----------------------------------------------------
//
// CreateThunk hands out one recording native function as every image's
// thunk: calling it records the image and the byte-code entry it stands
// for, and returns EntryResult.

struct EbcEntryCall {
  EFI_HANDLE ImageHandle;
  void *EbcEntryPoint; // NULL when the thunk was not made for this image
  EFI_SYSTEM_TABLE *SystemTable;
};

struct EbcStandIn {
  EFI_EBC_PROTOCOL Protocol;
  EFI_STATUS CreateThunkResult = EFI_SUCCESS;
  EFI_STATUS EntryResult = EFI_SUCCESS;
  std::vector<std::pair<EFI_HANDLE, void *>> Thunks; // image, byte-code entry
  std::vector<EbcEntryCall> EntryCalls;
  std::vector<EFI_HANDLE> Unloaded;
  EBC_ICACHE_FLUSH Flush = nullptr;
  EFI_STATUS FlushResult = EFI_SUCCESS; // what the flush returned when registered
  EFI_HANDLE Handle = nullptr;
};

struct ImageServicesState {
  HashStandIn Hash;
  RsaStandIn Rsa;
  KeyStoreStandIn KeyStore;
  EbcStandIn Ebc;
};

// The process's image-service stand-ins, with every protocol record filled in.
ImageServicesState &ImageSecurity();

// Each installs its protocol on a new handle. EFI_INVALID_PARAMETER
// without boot services, EFI_ALREADY_STARTED when installed already. The
// first three are stand-in groups (kStandInGroups).
EFI_STATUS EFIAPI InstallHashStandIn(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
EFI_STATUS EFIAPI InstallRsaVerifyStandIn(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
EFI_STATUS EFIAPI InstallKeyStoreStandIn(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
EFI_STATUS EFIAPI InstallEbcStandIn(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
// Hash, RSA and key store; goes on past a failing one, returns the first error.
EFI_STATUS EFIAPI InstallImageSecurityStandIns(EFI_HANDLE ImageHandle,
                                               EFI_SYSTEM_TABLE *SystemTable);

// The key store as the board sets it up: its policy and the four slots,
// each a PEM file holding an RSA key (public or private; empty: no key).
bool ConfigureKeyStore(uint32_t Policy, const std::array<std::string, TRUSTED_KEY_SLOTS> &Files,
                       std::string *Error);

// The big-endian modulus of the RSA key in a PEM file (public or private).
bool RsaModulusOfPemFile(const std::string &Path, std::vector<uint8_t> *Modulus,
                         std::string *Error);

// OpenSSL's SHA-256 of Data.
Sha256Digest Sha256Of(const void *Data, size_t Size);

} // namespace emu::standins
