// Signed images: the formats that carry an image's RSA-2048 signature, the
// notifications the core raises when it loads an image it could not
// verify, and the protocols around verification (the core's own two and
// the three outside services it relies on).
//
// A signed PE image ends in a trailer that its security data directory
// names (VirtualAddress T, a file offset; Size exactly 8):
//
//   T:      UINT32 BlockOffset = T + 8, UINT32 BlockSize = 552
//   T + 8:  IMAGE_SIGNATURE_BLOCK (552 bytes)
//
// The signed digest is SHA-256 over the image without its DOS stub, its
// CheckSum field, its security-directory entry and the trailer, extended
// by the block's Flag byte for a version-2 block.
//
// A two-slice container puts an x86-64 image slice and, for the signed
// form, a signature slice behind a MULTI_ARCH_HEADER; a signed buffer is
// any data followed by an IMAGE_SIGNATURE_BLOCK over SHA-256 of that data
// (and the Flag byte of a version-2 block); a compressed buffer is a
// signed buffer that begins with 'comp'.
//
//   IMAGE_VERIFICATION_PROTOCOL *Verify;
//   gBS->LocateProtocol(&gImageVerificationProtocolGuid, NULL, (VOID **)&Verify);
//   if (Verify->VerifySignedBuffer(Buffer, Size) == EFI_SUCCESS) ...
#pragma once
#include "uefi/Guids.h"
#include "uefi/UefiServices.h"

// ---- Formats ----------------------------------------------------------------------

#define IMAGE_SIGNATURE_BLOCK_SIZE 552U
#define IMAGE_SIGNATURE_BLOCK_MAGIC 0x0EF1
#define RSA2048_SIZE 256U

typedef struct {
  UINT32 Size;   // IMAGE_SIGNATURE_BLOCK_SIZE
  UINT8 Version; // 1 or 2
  // Version 2: hashed as the last byte of the signed digest. A version-1
  // block checked with the strict rules must carry 0.
  UINT8 Flag;
  UINT16 Magic;                  // IMAGE_SIGNATURE_BLOCK_MAGIC
  EFI_GUID TypeGuid;             // IMAGE_SIGNATURE_TYPE_GUID
  EFI_GUID CertType;             // EFI_CERT_TYPE_RSA2048_SHA256_GUID
  UINT8 PublicKey[RSA2048_SIZE]; // the modulus, big-endian
  UINT8 Signature[RSA2048_SIZE]; // big-endian
} IMAGE_SIGNATURE_BLOCK;
static_assert(sizeof(IMAGE_SIGNATURE_BLOCK) == IMAGE_SIGNATURE_BLOCK_SIZE);
static_assert(OFFSET_OF(IMAGE_SIGNATURE_BLOCK, Flag) == 5);
static_assert(OFFSET_OF(IMAGE_SIGNATURE_BLOCK, Magic) == 6);
static_assert(OFFSET_OF(IMAGE_SIGNATURE_BLOCK, TypeGuid) == 8);
static_assert(OFFSET_OF(IMAGE_SIGNATURE_BLOCK, CertType) == 24);
static_assert(OFFSET_OF(IMAGE_SIGNATURE_BLOCK, PublicKey) == 40);
static_assert(OFFSET_OF(IMAGE_SIGNATURE_BLOCK, Signature) == 296);

// The trailer inside a signed PE image; the security directory's Size
// covers only its first 8 bytes.
typedef struct {
  UINT32 BlockOffset; // the trailer's own file offset + 8
  UINT32 BlockSize;   // IMAGE_SIGNATURE_BLOCK_SIZE
  IMAGE_SIGNATURE_BLOCK Block;
} SIGNED_PE_TRAILER;
static_assert(sizeof(SIGNED_PE_TRAILER) == 560);
#define SIGNED_PE_TRAILER_SIZE 560U
#define SIGNED_PE_SECURITY_DIRECTORY_SIZE 8U

#define MULTI_ARCH_MAGIC 0x0EF1FAB9U
#define MULTI_ARCH_SLICE_COUNT 2U
#define MULTI_ARCH_CPU_X64 0x01000007U
#define MULTI_ARCH_CPU_SIGNATURE 0x81000007U

typedef struct {
  UINT32 CpuType; // MULTI_ARCH_CPU_*
  UINT32 CpuSubtype;
  UINT32 Offset; // from the container's start
  UINT32 Size;
  UINT32 Align;
} MULTI_ARCH_SLICE;
static_assert(sizeof(MULTI_ARCH_SLICE) == 20);

typedef struct {
  UINT32 Magic; // MULTI_ARCH_MAGIC
  UINT32 Count; // MULTI_ARCH_SLICE_COUNT
  MULTI_ARCH_SLICE Slices[MULTI_ARCH_SLICE_COUNT];
} MULTI_ARCH_HEADER;
static_assert(sizeof(MULTI_ARCH_HEADER) == 48);
#define MULTI_ARCH_HEADER_SIZE 48U

// The largest image slice of the signed form: its signature slice then
// ends below 0xFFFFFFFF, so every offset and end of the container fits in
// its UINT32 fields.
#define MULTI_ARCH_MAX_IMAGE_SLICE 0xFFFFFDA6U
static_assert(MULTI_ARCH_MAX_IMAGE_SLICE + MULTI_ARCH_HEADER_SIZE + IMAGE_SIGNATURE_BLOCK_SIZE ==
              0xFFFFFFFEU);

#define COMPRESSED_BUFFER_SIGNATURE SIGNATURE_32('c', 'o', 'm', 'p')
#define COMPRESSED_BUFFER_MIN_SIZE 384U

#define IMAGE_SIGNATURE_TYPE_GUID                                                                  \
  {                                                                                                \
    0x45E7BC51, 0x913C, 0x42AC, {                                                                  \
      0x96, 0xA2, 0x10, 0x71, 0x2F, 0xFB, 0xEB, 0xA7                                               \
    }                                                                                              \
  }

// ---- Notifications ------------------------------------------------------------------
//
// Installed with a NULL interface on a new handle and at once uninstalled:
// their only effect is to run the install notifications registered for
// them. An image that failed verification and loaded all the same raises
// the first, then the second (an application) or the third (a driver).

#define IMAGE_VERIFY_FAILED_NOTIFY_GUID                                                            \
  {                                                                                                \
    0x08CF8281, 0x084B, 0x4898, {                                                                  \
      0xAF, 0x0A, 0xD0, 0xA6, 0xFD, 0xC0, 0xFD, 0xAE                                               \
    }                                                                                              \
  }
#define UNVERIFIED_APPLICATION_NOTIFY_GUID                                                         \
  {                                                                                                \
    0xFABBD92B, 0x2FAA, 0x42AD, {                                                                  \
      0xAD, 0x05, 0x1C, 0xAA, 0x17, 0x6A, 0xF7, 0x49                                               \
    }                                                                                              \
  }
#define UNVERIFIED_DRIVER_NOTIFY_GUID                                                              \
  {                                                                                                \
    0xEB7D2D41, 0xFFD2, 0x4197, {                                                                  \
      0xA2, 0xE9, 0xF3, 0x6A, 0x40, 0x65, 0xEE, 0x9C                                               \
    }                                                                                              \
  }

// ---- The core's protocols -------------------------------------------------------------
//
// Both on the core image handle; their members take no This.

#define IMAGE_VERIFICATION_PROTOCOL_GUID                                                           \
  {                                                                                                \
    0xFA143CD2, 0xF8E0, 0x4CAD, {                                                                  \
      0xAD, 0x9B, 0x96, 0xE3, 0x59, 0x2B, 0x42, 0xD6                                               \
    }                                                                                              \
  }

// Each returns EFI_SUCCESS only for a valid signature by a trusted key.
// VerifyImageBuffer may zero the image's DOS stub after a valid embedded
// signature and copies a container's signature slice over the image's
// trailer.
typedef EFI_STATUS(EFIAPI *IMAGE_VERIFY_BUFFER)(VOID *Buffer, UINTN Size);

typedef struct {
  IMAGE_VERIFY_BUFFER VerifyImageBuffer;      // a PE image, or a container of one
  IMAGE_VERIFY_BUFFER VerifyCompressedBuffer; // a 'comp' buffer
  IMAGE_VERIFY_BUFFER VerifySignedBuffer;     // any buffer ending in a signature block
} IMAGE_VERIFICATION_PROTOCOL;
static_assert(sizeof(IMAGE_VERIFICATION_PROTOCOL) == 24);

#define IMAGE_LOAD_POLICY_PROTOCOL_GUID                                                            \
  {                                                                                                \
    0x6C6148A4, 0x97B8, 0x429C, {                                                                  \
      0x95, 0x5E, 0x41, 0x03, 0xE8, 0xAC, 0xA0, 0xFA                                               \
    }                                                                                              \
  }

// Asked during the load: TRUE asks for verification (when the key store
// does not demand it) and makes a failed verification refuse the load.
typedef BOOLEAN(EFIAPI *IMAGE_LOAD_POLICY_CALLBACK)(void);

// LoadImage with the callback in force for the length of the call.
typedef EFI_STATUS(EFIAPI *IMAGE_LOAD_WITH_POLICY)(BOOLEAN BootPolicy, EFI_HANDLE ParentImageHandle,
                                                   EFI_DEVICE_PATH_PROTOCOL *DevicePath,
                                                   VOID *SourceBuffer, UINTN SourceSize,
                                                   EFI_HANDLE *ImageHandle,
                                                   IMAGE_LOAD_POLICY_CALLBACK PolicyCallback);

typedef struct {
  IMAGE_LOAD_WITH_POLICY LoadImageWithPolicy;
} IMAGE_LOAD_POLICY_PROTOCOL;
static_assert(sizeof(IMAGE_LOAD_POLICY_PROTOCOL) == 8);

// ---- Outside services -----------------------------------------------------------------

// The trusted keys and the platform's verification policy.
#define TRUSTED_KEY_STORE_PROTOCOL_GUID                                                            \
  {                                                                                                \
    0xE4518E76, 0x19D8, 0x4475, {                                                                  \
      0x90, 0x94, 0x73, 0xBD, 0xAB, 0xDC, 0x3B, 0x0C                                               \
    }                                                                                              \
  }

// Policy flag: every loaded image must be verified.
#define TRUSTED_KEY_POLICY_VERIFY_IMAGES 0x10U
// The key slots the core asks (0 to 3).
#define TRUSTED_KEY_SLOTS 4U

typedef struct TRUSTED_KEY_STORE_PROTOCOL TRUSTED_KEY_STORE_PROTOCOL;
typedef EFI_STATUS(EFIAPI *TRUSTED_KEY_STORE_GET_POLICY)(TRUSTED_KEY_STORE_PROTOCOL *This,
                                                         UINT32 *Flags);
// *Size 0 and no Buffer: EFI_BUFFER_TOO_SMALL and the key's size in *Size
// for a present key. A 256-byte key of CertType
// EFI_CERT_TYPE_RSA2048_SHA256_GUID is an RSA-2048 modulus, big-endian.
typedef EFI_STATUS(EFIAPI *TRUSTED_KEY_STORE_GET_KEY)(TRUSTED_KEY_STORE_PROTOCOL *This, UINTN Index,
                                                      const EFI_GUID *CertType, UINTN *Size,
                                                      VOID *Buffer);
struct TRUSTED_KEY_STORE_PROTOCOL {
  TRUSTED_KEY_STORE_GET_POLICY GetPolicy;
  TRUSTED_KEY_STORE_GET_KEY GetKey;
};
static_assert(sizeof(TRUSTED_KEY_STORE_PROTOCOL) == 16);

// RSA-2048 signature checks (public exponent 65537, PKCS#1 v1.5 over a
// SHA-256 digest).
#define RSA_VERIFY_PROTOCOL_GUID                                                                   \
  {                                                                                                \
    0x9C639554, 0x60A3, 0x450B, {                                                                  \
      0xAD, 0x72, 0x43, 0x7F, 0x32, 0xEC, 0xFD, 0x15                                               \
    }                                                                                              \
  }

typedef struct RSA_VERIFY_PROTOCOL RSA_VERIFY_PROTOCOL;
// EFI_SUCCESS (exactly 0) only for a valid signature; EFI_SECURITY_VIOLATION
// for any other; EFI_INVALID_PARAMETER when DigestSize is not 32.
typedef EFI_STATUS(EFIAPI *RSA_VERIFY)(RSA_VERIFY_PROTOCOL *This, const VOID *Digest,
                                       UINTN DigestSize, const VOID *PublicKey,
                                       const VOID *Signature);
struct RSA_VERIFY_PROTOCOL {
  RSA_VERIFY Verify;
};
static_assert(sizeof(RSA_VERIFY_PROTOCOL) == 8);

inline constexpr EFI_GUID gImageSignatureTypeGuid = IMAGE_SIGNATURE_TYPE_GUID;
inline constexpr EFI_GUID gImageVerifyFailedNotifyGuid = IMAGE_VERIFY_FAILED_NOTIFY_GUID;
inline constexpr EFI_GUID gUnverifiedApplicationNotifyGuid = UNVERIFIED_APPLICATION_NOTIFY_GUID;
inline constexpr EFI_GUID gUnverifiedDriverNotifyGuid = UNVERIFIED_DRIVER_NOTIFY_GUID;
inline constexpr EFI_GUID gImageVerificationProtocolGuid = IMAGE_VERIFICATION_PROTOCOL_GUID;
inline constexpr EFI_GUID gImageLoadPolicyProtocolGuid = IMAGE_LOAD_POLICY_PROTOCOL_GUID;
inline constexpr EFI_GUID gTrustedKeyStoreProtocolGuid = TRUSTED_KEY_STORE_PROTOCOL_GUID;
inline constexpr EFI_GUID gRsaVerifyProtocolGuid = RSA_VERIFY_PROTOCOL_GUID;
