// Hash protocol: a digest service, one instance per child of the hash
// service binding (EFI_HASH_SERVICE_BINDING_PROTOCOL_GUID). A digest is
// built in pieces: the first call with Extend FALSE, every later one with
// Extend TRUE; each call leaves the digest of everything so far in the
// caller's buffer.
//
//   EFI_SHA256_HASH Digest;
//   EFI_HASH_OUTPUT Out;
//   Out.Sha256Hash = &Digest;
//   Hash->Hash(Hash, &gEfiHashAlgorithmSha256Guid, FALSE, Head, HeadSize, &Out);
//   Hash->Hash(Hash, &gEfiHashAlgorithmSha256Guid, TRUE, Tail, TailSize, &Out);
#pragma once
#include "uefi/Guids.h"
#include "uefi/UefiServices.h"

typedef UINT8 EFI_MD5_HASH[16];
typedef UINT8 EFI_SHA1_HASH[20];
typedef UINT8 EFI_SHA224_HASH[28];
typedef UINT8 EFI_SHA256_HASH[32];
typedef UINT8 EFI_SHA384_HASH[48];
typedef UINT8 EFI_SHA512_HASH[64];

// Where the digest goes: a pointer to a buffer of the algorithm's size.
typedef union {
  EFI_MD5_HASH *Md5Hash;
  EFI_SHA1_HASH *Sha1Hash;
  EFI_SHA224_HASH *Sha224Hash;
  EFI_SHA256_HASH *Sha256Hash;
  EFI_SHA384_HASH *Sha384Hash;
  EFI_SHA512_HASH *Sha512Hash;
} EFI_HASH_OUTPUT;
static_assert(sizeof(EFI_HASH_OUTPUT) == 8);

typedef struct EFI_HASH_PROTOCOL EFI_HASH_PROTOCOL;

typedef EFI_STATUS(EFIAPI *EFI_HASH_GET_HASH_SIZE)(const EFI_HASH_PROTOCOL *This,
                                                   const EFI_GUID *HashAlgorithm, UINTN *HashSize);
typedef EFI_STATUS(EFIAPI *EFI_HASH_HASH)(const EFI_HASH_PROTOCOL *This,
                                          const EFI_GUID *HashAlgorithm, BOOLEAN Extend,
                                          const UINT8 *Message, UINT64 MessageSize,
                                          EFI_HASH_OUTPUT *Hash);

struct EFI_HASH_PROTOCOL {
  EFI_HASH_GET_HASH_SIZE GetHashSize;
  EFI_HASH_HASH Hash;
};
static_assert(sizeof(EFI_HASH_PROTOCOL) == 16);
