// Signed images: whether an image must prove its signature before the core
// loads it (the key store's policy or a caller's image-load policy, and
// whether the image comes from a trusted source), the signature checks
// themselves, and the two protocols that offer them to other modules.
//
// The cryptography lies outside: digests come from the platform's hash
// service (SHA-256), signature checks from RsaVerifyProtocol, the trusted
// keys and the policy from TrustedKeyStoreProtocol. Each is located once,
// on first use, and kept for the boot.
//
// Inside LoadImageCore, after the container is unwrapped:
//
//   Status = VerifyImageForLoad(DeviceHandle, &File);   // refuses, or lets the load go on
#pragma once
#include "SignedImage.h"
#include "core/PeCoff.h"

extern IMAGE_VERIFICATION_PROTOCOL gImageVerification;
extern IMAGE_LOAD_POLICY_PROTOCOL gImageLoadPolicy;

// The caller's policy while LoadImageWithPolicy runs; NULL otherwise.
extern IMAGE_LOAD_POLICY_CALLBACK gImageLoadPolicyCallback;

// The verification gate of a load: EFI_SUCCESS lets it go on (verified, not
// required, from a trusted source, or failed and allowed: then the
// unverified-image flag is set and the notifications are pulsed).
EFI_STATUS VerifyImageForLoad(EFI_HANDLE DeviceHandle, ImageFileHandle *Source);

// Narrows Source to the x86-64 slice of a two-slice container (an
// ordinary image is left as it is). With SignatureBlock, a container of
// the signed form also yields its signature slice.
EFI_STATUS UnwrapMultiArchImage(ImageFileHandle *Source, IMAGE_SIGNATURE_BLOCK **SignatureBlock);

// The block's form and a trusted key equal to its public key: slots 0-3
// under the strict rules (version 1 or 2), slots 1 and 3 under the others
// (version 2 only).
EFI_STATUS CheckSignatureBlock(const IMAGE_SIGNATURE_BLOCK *Block, BOOLEAN Strict);

// One piece of a SHA-256 digest (Extend FALSE starts a new one); the
// digest so far lands in the core's digest buffer.
EFI_STATUS HashSha256(UINTN Size, const VOID *Data, BOOLEAN Extend);
// The digest buffer (NULL before the first HashSha256).
const UINT8 *ImageDigest(void);

// The signed digest of the PE image that Context (over an ImageFileHandle)
// reads, whose trailer lies at TrailerOffset.
EFI_STATUS HashPeImage(const ImageLoadContext *Context, UINT32 TrailerOffset, UINTN TrailerSize);

// Checks the image's embedded signature; with ExternalBlock (a container's
// signature slice) and Strict FALSE, the slice's signature decides.
EFI_STATUS VerifyPeImageSignature(ImageLoadContext *Context, BOOLEAN Strict,
                                  IMAGE_SIGNATURE_BLOCK *ExternalBlock);

EFI_STATUS EFIAPI VerifyImageBuffer(VOID *Buffer, UINTN Size);
EFI_STATUS EFIAPI VerifyCompressedBuffer(VOID *Buffer, UINTN Size);
EFI_STATUS EFIAPI VerifySignedBuffer(VOID *Buffer, UINTN Size);
EFI_STATUS EFIAPI LoadImageWithPolicy(BOOLEAN BootPolicy, EFI_HANDLE ParentImageHandle,
                                      EFI_DEVICE_PATH_PROTOCOL *DevicePath, VOID *SourceBuffer,
                                      UINTN SourceSize, EFI_HANDLE *ImageHandle,
                                      IMAGE_LOAD_POLICY_CALLBACK PolicyCallback);
