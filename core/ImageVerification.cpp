// Signed images: the load gate, the signature checks of PE images,
// containers and signed buffers, and the image-load policy. Every offset
// and size in a trailer, block or container is checked against the buffer
// before use; a block is read through a local copy, since it may lie at any
// alignment in the caller's buffer.
#include "core/ImageVerification.h"

#include "core/Handle.h"
#include "core/Image.h"
#include "core/Memory.h"
#include "core/TrustedVolumes.h"
#include "lib/support/Memory.h"
#include "uefi/Protocol/Hash.h"
#include "uefi/Protocol/ServiceBinding.h"

// Set only while LoadImageWithPolicy runs LoadImage, NULL otherwise. VerifyImageForLoad asks it
// twice: whether verification is required, and whether a failed check is returned to the loader or
// only reported.
constinit IMAGE_LOAD_POLICY_CALLBACK gImageLoadPolicyCallback = nullptr;
// The three entries are the buffer verifiers below, in the order of the protocol's fields.
constinit IMAGE_VERIFICATION_PROTOCOL gImageVerification = {
    VerifyImageBuffer, VerifyCompressedBuffer, VerifySignedBuffer};
constinit IMAGE_LOAD_POLICY_PROTOCOL gImageLoadPolicy = {LoadImageWithPolicy};

namespace {

// The outside services, located once and kept for the boot.
constinit RSA_VERIFY_PROTOCOL *mRsa = nullptr;
// The key store, found through LocateOnce; CheckSignatureBlock matches each block's public key
// against its slots, and VerifyImageForLoad reads its policy.
constinit TRUSTED_KEY_STORE_PROTOCOL *mKeyStore = nullptr;
// The one hash child made by HashSha256; NULL until a child and its protocol were both obtained,
// so a failed attempt is retried on the next hash.
constinit EFI_HASH_PROTOCOL *mHash = nullptr;
// The size the hash service reported for SHA-256, passed to the RSA check as the digest's length.
constinit UINTN mDigestSize = 0;
// Pool buffer of at least kSha256Size bytes, allocated once; every hash writes here and Verify
// reads it, so a check must hash immediately before it verifies.
constinit UINT8 *mDigest = nullptr;

constexpr UINTN kSha256Size = 32;
// The digest leaves out the CheckSum field and the security directory
// entry, at these offsets from the PE signature.
constexpr UINT64 kCheckSumOffset = 88;
// With the PE signature at 0x80, the four bytes 0xD8..0xDC are left out of the digest.
constexpr UINT64 kCheckSumSize = 4;
// The security entry ends 160 bytes past the signature in a PE32 image and 176 in a PE32+ one;
// with the signature at 0x80 the entry of a PE32+ image spans 0x128..0x130.
constexpr UINT64 kPe32SecurityEntryEnd = 160;
constexpr UINT64 kPe64SecurityEntryEnd = 176;
constexpr UINT64 kSecurityEntrySize = sizeof(EFI_IMAGE_DATA_DIRECTORY);
constexpr UINT64 kDosHeaderSize = sizeof(EFI_IMAGE_DOS_HEADER);
// The 8 counts the two UINT32 fields that VerifyPeImageSignature reads ahead of the block in the
// trailer.
constexpr UINT64 kFlagOffset = 8 + OFFSET_OF(IMAGE_SIGNATURE_BLOCK, Flag); // from the trailer
constexpr UINT64 kVersionOffset = 8 + OFFSET_OF(IMAGE_SIGNATURE_BLOCK, Version);
// A block of this version or later also has its Flag byte hashed, after everything else it signs,
// so the flag is covered by the signature.
constexpr UINT8 kFlaggedVersion = 2;
// An image needs at least this many data directories for a security entry to be present.
constexpr UINT16 kSecurityDirectorySlots = EFI_IMAGE_DIRECTORY_ENTRY_SECURITY + 1;

// Key-store slots tried in this order; a strict check tries four, a non-strict one two.
constexpr UINTN kStrictSlots[] = {0, 1, 2, 3};
constexpr UINTN kNonStrictSlots[] = {1, 3};

// Returns at once when already cached. A failed lookup, or one yielding NULL, is not cached, so
// the next call looks again.
template <typename T> EFI_STATUS LocateOnce(const EFI_GUID *Guid, T **Cached) {
  if (*Cached != nullptr)
    return EFI_SUCCESS;
  T *Interface = nullptr;
  EFI_STATUS Status = LocateProtocol(Guid, nullptr, (VOID **)&Interface);
  if (EFI_ERROR(Status))
    return Status;
  if (Interface == nullptr)
    return EFI_NOT_FOUND;
  *Cached = Interface;
  return EFI_SUCCESS;
}

// Bytes [Offset, Offset + Length) of the buffer, or NULL when they do not
// lie wholly in it.
UINT8 *BufferRange(const ImageFileHandle *File, UINT64 Offset, UINT64 Length) {
  // Offset is checked first, so Offset + Length is never computed and cannot wrap: with SourceSize
  // 100, Offset 90 and Length 20, 20 > 10 gives NULL. A zero Length at Offset == SourceSize gives
  // the pointer one past the end.
  if (Offset > File->SourceSize || Length > File->SourceSize - Offset)
    return nullptr;
  return (UINT8 *)File->Source + Offset;
}

// Only a context reading through ReadImageBuffer over an ImageFileHandle has its bytes in memory
// to hash; anything else gives NULL, which every caller rejects.
const ImageFileHandle *FileOf(const ImageLoadContext *Context) {
  const ImageFileHandle *File = (const ImageFileHandle *)Context->Handle;
  if (Context->ImageRead != ReadImageBuffer || File == nullptr ||
      File->Signature != IMAGE_FILE_HANDLE_SIGNATURE)
    return nullptr;
  return File;
}

// Where a PE image keeps what the digest leaves out.
struct PeLayout {
  // Lfanew is the offset of the PE signature; SizeOfOptionalHeader and DirectoryCount come from
  // the headers unchecked, for the callers to test.
  UINT64 Lfanew;
  UINT64 SecurityEntryEnd; // from the file's start
  UINT64 SizeOfOptionalHeader;
  UINT32 DirectoryCount;
  EFI_IMAGE_DATA_DIRECTORY Security;
};

// FALSE for anything but a PE32 or PE32+ image whose headers up to the
// security entry lie in the buffer.
BOOLEAN ReadPeLayout(const ImageLoadContext *Context, const ImageFileHandle *File, PeLayout *Out) {
  // A TE image has no security directory, so it cannot carry this signature.
  if (Context->IsTeImage)
    return FALSE;
  Out->Lfanew = Context->PeCoffHeaderOffset;
  // The first range covers only the signature, file header and Magic, enough to choose the layout
  // before asking for the rest.
  const UINT8 *Nt = BufferRange(File, Out->Lfanew,
                                OFFSET_OF(EFI_IMAGE_NT_HEADERS32, OptionalHeader) + sizeof(UINT16));
  if (Nt == nullptr || ReadUnaligned32(Nt) != EFI_IMAGE_NT_SIGNATURE)
    return FALSE;
  // Both header kinds agree up to Magic, so it is read through the PE32 type either way.
  UINT16 Magic = ReadUnaligned16(Nt + OFFSET_OF(EFI_IMAGE_NT_HEADERS32, OptionalHeader));
  UINT64 CountOffset;
  if (Magic == EFI_IMAGE_NT_OPTIONAL_HDR32_MAGIC) {
    Out->SecurityEntryEnd = Out->Lfanew + kPe32SecurityEntryEnd;
    CountOffset = OFFSET_OF(EFI_IMAGE_NT_HEADERS32, OptionalHeader.NumberOfRvaAndSizes);
  } else if (Magic == EFI_IMAGE_NT_OPTIONAL_HDR64_MAGIC) {
    Out->SecurityEntryEnd = Out->Lfanew + kPe64SecurityEntryEnd;
    CountOffset = OFFSET_OF(EFI_IMAGE_NT_HEADERS64, OptionalHeader.NumberOfRvaAndSizes);
  } else {
    return FALSE;
  }
  // The second range reaches the end of the security entry: for a PE32+ image at 0x80, bytes
  // 0x80..0x130.
  const UINT8 *Headers = BufferRange(File, Out->Lfanew, Out->SecurityEntryEnd - Out->Lfanew);
  if (Headers == nullptr)
    return FALSE;
  // SizeOfOptionalHeader sits in the file header, shared by both layouts.
  Out->SizeOfOptionalHeader =
      ReadUnaligned16(Headers + OFFSET_OF(EFI_IMAGE_NT_HEADERS32, FileHeader.SizeOfOptionalHeader));
  Out->DirectoryCount = ReadUnaligned32(Headers + CountOffset);
  // The entry is the last kSecurityEntrySize bytes before SecurityEntryEnd; copied because it may
  // be unaligned.
  CopyMem(&Out->Security, Headers + (Out->SecurityEntryEnd - Out->Lfanew - kSecurityEntrySize),
          sizeof(Out->Security));
  return TRUE;
}

// Checks the block's signature over mDigest with the block's own public key; CheckSignatureBlock
// has already matched that key to a key-store slot, and mRsa must have been located.
EFI_STATUS Verify(const UINT8 *Block) {
  return mRsa->Verify(mRsa, mDigest, mDigestSize,
                      Block + OFFSET_OF(IMAGE_SIGNATURE_BLOCK, PublicKey),
                      Block + OFFSET_OF(IMAGE_SIGNATURE_BLOCK, Signature));
}

// Installs a NULL interface under Guid on a new handle and takes it away:
// the GUID's listeners run, and nothing stays behind.
void Pulse(const EFI_GUID *Guid) {
  // A fresh handle, so the pulse never touches an existing one.
  EFI_HANDLE Handle = nullptr;
  if (!EFI_ERROR(InstallProtocolInterface(&Handle, Guid, EFI_NATIVE_INTERFACE, nullptr)))
    UninstallProtocolInterface(Handle, Guid, nullptr);
}

} // namespace

const UINT8 *ImageDigest(void) {
  return mDigest;
}

// Extend FALSE starts a new digest in mDigest and TRUE continues it, so callers pass FALSE for
// their first piece only. The hash child and the digest buffer are each made on first use and
// kept.
EFI_STATUS HashSha256(UINTN Size, const VOID *Data, BOOLEAN Extend) {
  if (mHash == nullptr) {
    EFI_SERVICE_BINDING_PROTOCOL *Binding = nullptr;
    EFI_STATUS Status =
        LocateProtocol(&gEfiHashServiceBindingProtocolGuid, nullptr, (VOID **)&Binding);
    if (EFI_ERROR(Status))
      return Status;
    if (Binding == nullptr)
      return EFI_NOT_FOUND;
    EFI_HANDLE Child = nullptr;
    Status = Binding->CreateChild(Binding, &Child);
    if (EFI_ERROR(Status))
      return Status;
    EFI_HASH_PROTOCOL *Hash = nullptr;
    Status = HandleProtocol(Child, &gEfiHashProtocolGuid, (VOID **)&Hash);
    if (EFI_ERROR(Status))
      return Status;
    if (Hash == nullptr)
      return EFI_NOT_FOUND;
    mHash = Hash; // one child for the boot, whatever happens next
  }
  if (mDigest == nullptr) {
    UINTN DigestSize = 0;
    // Asked once, when the digest buffer is made.
    EFI_STATUS Status = mHash->GetHashSize(mHash, &gEfiHashAlgorithmSha256Guid, &DigestSize);
    if (EFI_ERROR(Status))
      return Status;
    // The service writes a whole SHA-256 digest whatever size it reports.
    UINT8 *Digest = (UINT8 *)AllocateZeroPool(MAX(DigestSize, kSha256Size));
    if (Digest == nullptr)
      return EFI_OUT_OF_RESOURCES;
    mDigestSize = DigestSize;
    mDigest = Digest;
  }
  EFI_HASH_OUTPUT Out;
  Out.Sha256Hash = (EFI_SHA256_HASH *)mDigest;
  return mHash->Hash(mHash, &gEfiHashAlgorithmSha256Guid, Extend, (const UINT8 *)Data, Size, &Out);
}

// Hashes the file in ascending pieces, skipping the CheckSum field, the security entry and the
// trailer, then adds the trailer's Flag byte (version 2 or later) and any bytes behind the
// trailer.
EFI_STATUS HashPeImage(const ImageLoadContext *Context, UINT32 TrailerOffset, UINTN TrailerSize) {
  const ImageFileHandle *File = Context != nullptr ? FileOf(Context) : nullptr;
  PeLayout L;
  if (File == nullptr || !ReadPeLayout(Context, File, &L))
    return EFI_LOAD_ERROR;
  UINT64 T = TrailerOffset;
  // Every piece lies in the buffer, in order: the trailer behind the
  // headers, its Flag byte inside it.
  if (T < L.SecurityEntryEnd || T > File->SourceSize || TrailerSize > File->SourceSize - T ||
      TrailerSize <= kFlagOffset)
    return EFI_LOAD_ERROR;
  const UINT8 *Bytes = (const UINT8 *)File->Source;

  struct Piece {
    UINT64 Start, End;
  };
  // With Lfanew 0x80, a PE32+ image and T 0x400: [0, DOS header size), [0x80, 0xD8), [0xDC,
  // 0x128), [0x130, 0x400). With Lfanew 0 the DOS piece is empty.
  const Piece Pieces[] = {
      {0, L.Lfanew != 0 ? kDosHeaderSize : 0}, // the DOS header; not the stub behind it
      {L.Lfanew, L.Lfanew + kCheckSumOffset},
      {L.Lfanew + kCheckSumOffset + kCheckSumSize, L.SecurityEntryEnd - kSecurityEntrySize},
      {L.SecurityEntryEnd, T},
  };
  // The first piece hashed restarts the digest, so nothing of an earlier hash carries over.
  BOOLEAN Extend = FALSE;
  for (const Piece &P : Pieces) {
    // Skips empty pieces, such as the DOS piece when Lfanew is 0 or the last one when the trailer
    // starts right at the security entry's end.
    if (P.End <= P.Start)
      continue;
    if (P.End > File->SourceSize)
      return EFI_LOAD_ERROR;
    EFI_STATUS Status = HashSha256((UINTN)(P.End - P.Start), Bytes + P.Start, Extend);
    if (EFI_ERROR(Status))
      return Status;
    Extend = TRUE;
  }
  if (Bytes[T + kVersionOffset] >= kFlaggedVersion) {
    EFI_STATUS Status = HashSha256(1, Bytes + T + kFlagOffset, Extend);
    if (EFI_ERROR(Status))
      return Status;
    Extend = TRUE;
  }
  // After never passes SourceSize, by the trailer check above; when equal nothing follows the
  // trailer.
  UINT64 After = T + TrailerSize;
  if (After < File->SourceSize)
    return HashSha256((UINTN)(File->SourceSize - After), Bytes + After, Extend);
  return EFI_SUCCESS;
}

// Checks the block's form and that its public key equals a key-store key of RSA-2048 size; the
// signature itself is checked later by Verify. The block is copied to B first since it may lie at
// any alignment.
EFI_STATUS CheckSignatureBlock(const IMAGE_SIGNATURE_BLOCK *Block, BOOLEAN Strict) {
  if (Block == nullptr)
    return EFI_INVALID_PARAMETER;
  IMAGE_SIGNATURE_BLOCK B;
  CopyMem(&B, Block, sizeof(B));
  if (B.Size != IMAGE_SIGNATURE_BLOCK_SIZE)
    return EFI_LOAD_ERROR;
  // A strict check also accepts version 1 with a zero Flag; a non-strict one only version 2.
  BOOLEAN VersionOk = Strict ? ((B.Version == 1 && B.Flag == 0) || B.Version == 2) : B.Version == 2;
  if (!VersionOk || B.Magic != IMAGE_SIGNATURE_BLOCK_MAGIC ||
      !CompareGuid(&B.TypeGuid, &gImageSignatureTypeGuid) ||
      !CompareGuid(&B.CertType, &gEfiCertTypeRsa2048Sha256Guid))
    return EFI_LOAD_ERROR;
  // Without a key store no key can match, and its lookup error is returned.
  EFI_STATUS Status = LocateOnce(&gTrustedKeyStoreProtocolGuid, &mKeyStore);
  if (EFI_ERROR(Status))
    return Status;

  const UINTN *Slots = Strict ? kStrictSlots : kNonStrictSlots;
  UINTN SlotCount = Strict ? ARRAY_SIZE(kStrictSlots) : ARRAY_SIZE(kNonStrictSlots);
  for (UINTN I = 0; I < SlotCount; ++I) {
    UINTN Size = 0;
    // A slot that cannot say its key's size ends the search.
    if (mKeyStore->GetKey(mKeyStore, Slots[I], &gEfiCertTypeRsa2048Sha256Guid, &Size, nullptr) !=
        EFI_BUFFER_TOO_SMALL)
      return EFI_LOAD_ERROR;
    if (Size != RSA2048_SIZE)
      continue;
    // A fixed-size key buffer is enough because any slot whose key is not RSA2048_SIZE bytes was
    // skipped.
    UINT8 Key[RSA2048_SIZE];
    Size = sizeof(Key);
    if (EFI_ERROR(
            mKeyStore->GetKey(mKeyStore, Slots[I], &gEfiCertTypeRsa2048Sha256Guid, &Size, Key)))
      return EFI_LOAD_ERROR;
    if (Size == sizeof(Key) && CompareMem(Key, B.PublicKey, sizeof(Key)) == 0)
      return EFI_SUCCESS;
  }
  return EFI_LOAD_ERROR;
}

// Locates the RSA service, reads the layout, checks the trailer, matches the embedded block's key,
// hashes the image and verifies. A non-strict check with an ExternalBlock then repeats the key
// match, hash and verify with that block, and only that second result is returned.
EFI_STATUS VerifyPeImageSignature(ImageLoadContext *Context, BOOLEAN Strict,
                                  IMAGE_SIGNATURE_BLOCK *ExternalBlock) {
  EFI_STATUS Status = LocateOnce(&gRsaVerifyProtocolGuid, &mRsa);
  if (EFI_ERROR(Status))
    return Status;
  if (Context == nullptr)
    return EFI_INVALID_PARAMETER;
  const ImageFileHandle *File = FileOf(Context);
  if (File == nullptr)
    return EFI_INVALID_PARAMETER;
  PeLayout L;
  if (!ReadPeLayout(Context, File, &L) || L.DirectoryCount < kSecurityDirectorySlots ||
      L.Security.Size != SIGNED_PE_SECURITY_DIRECTORY_SIZE)
    return EFI_LOAD_ERROR;
  // The trailer lies behind the headers, wholly in the buffer, and says
  // where its block is.
  UINT64 T = L.Security.VirtualAddress;
  UINT8 *Trailer = BufferRange(File, T, SIGNED_PE_TRAILER_SIZE);
  // The trailer lies past the optional header and the security entry, and its first UINT32 holds
  // the block's own file offset: at T 0x400 it must read 0x408.
  if (T <= L.Lfanew + L.SizeOfOptionalHeader || T < L.SecurityEntryEnd || Trailer == nullptr ||
      ReadUnaligned32(Trailer) != T + 8 ||
      ReadUnaligned32(Trailer + sizeof(UINT32)) != IMAGE_SIGNATURE_BLOCK_SIZE)
    return EFI_LOAD_ERROR;
  // Points into the caller's buffer, possibly unaligned.
  UINT8 *Block = Trailer + OFFSET_OF(SIGNED_PE_TRAILER, Block);

  Status = CheckSignatureBlock((const IMAGE_SIGNATURE_BLOCK *)Block, TRUE);
  if (EFI_ERROR(Status))
    return Status;
  Status = HashPeImage(Context, (UINT32)T, SIGNED_PE_TRAILER_SIZE);
  if (EFI_ERROR(Status))
    return Status;
  EFI_STATUS Embedded = Verify(Block);
  // The DOS stub is not signed: once the rest proved good, it goes.
  if (Embedded == EFI_SUCCESS && L.Lfanew > kDosHeaderSize)
    ZeroMem((UINT8 *)File->Source + kDosHeaderSize, (UINTN)(L.Lfanew - kDosHeaderSize));
  // A strict check, or one with no outside block, ends on the embedded result.
  if (Strict || ExternalBlock == nullptr)
    return Embedded;

  // A container's signature slice signs the image with itself in place of
  // the image's own block.
  Status = CheckSignatureBlock(ExternalBlock, FALSE);
  if (EFI_ERROR(Status))
    return Status;
  // The outside block overwrites the embedded one in the caller's buffer, so the second hash
  // covers its Flag byte and version; the buffer keeps it afterwards.
  if ((UINT8 *)ExternalBlock != Block)
    CopyMem(Block, ExternalBlock, IMAGE_SIGNATURE_BLOCK_SIZE);
  Status = HashPeImage(Context, (UINT32)T, SIGNED_PE_TRAILER_SIZE);
  if (EFI_ERROR(Status))
    return Status;
  return Verify(Block);
}

// Leaves an ordinary image untouched. For a container it narrows Source in place to one slice: the
// exact image-plus-signature layout also yields a pointer to the signature block; otherwise the
// first X64 slice is taken with no signature block.
EFI_STATUS UnwrapMultiArchImage(ImageFileHandle *Source, IMAGE_SIGNATURE_BLOCK **SignatureBlock) {
  if (Source == nullptr)
    return EFI_INVALID_PARAMETER;
  MULTI_ARCH_HEADER Header;
  UINTN Size = OFFSET_OF(MULTI_ARCH_HEADER, Slices);
  // ReadImageBuffer may return fewer bytes than asked, hence the size check after it.
  EFI_STATUS Status = ReadImageBuffer(Source, 0, &Size, &Header);
  if (EFI_ERROR(Status))
    return Status;
  if (Size != OFFSET_OF(MULTI_ARCH_HEADER, Slices))
    return EFI_LOAD_ERROR;
  if (Header.Magic != MULTI_ARCH_MAGIC)
    return EFI_SUCCESS; // an ordinary image
  if (Header.Count != MULTI_ARCH_SLICE_COUNT)
    return EFI_LOAD_ERROR;
  Size = sizeof(Header.Slices);
  Status = ReadImageBuffer(Source, OFFSET_OF(MULTI_ARCH_HEADER, Slices), &Size, Header.Slices);
  if (EFI_ERROR(Status))
    return Status;
  if (Size != sizeof(Header.Slices) || Source->SourceSize <= MULTI_ARCH_HEADER_SIZE)
    return EFI_LOAD_ERROR;

  const MULTI_ARCH_SLICE &Image = Header.Slices[0];
  const MULTI_ARCH_SLICE &Signature = Header.Slices[1];
  if (SignatureBlock != nullptr && Image.CpuType == MULTI_ARCH_CPU_X64 &&
      Signature.CpuType == MULTI_ARCH_CPU_SIGNATURE && Image.CpuSubtype == Signature.CpuSubtype &&
      Image.Align == 0 && Signature.Align == 0 && Image.Offset == MULTI_ARCH_HEADER_SIZE &&
      Image.Size <= MULTI_ARCH_MAX_IMAGE_SLICE &&
      Signature.Offset == MULTI_ARCH_HEADER_SIZE + Image.Size &&
      Signature.Size == IMAGE_SIGNATURE_BLOCK_SIZE &&
      (UINT64)Signature.Offset + IMAGE_SIGNATURE_BLOCK_SIZE <= Source->SourceSize) {
    *SignatureBlock = (IMAGE_SIGNATURE_BLOCK *)((UINT8 *)Source->Source + Signature.Offset);
    Source->Source = (UINT8 *)Source->Source + MULTI_ARCH_HEADER_SIZE;
    Source->SourceSize = Image.Size;
    return EFI_SUCCESS;
  }

  for (const MULTI_ARCH_SLICE &Slice : Header.Slices) {
    if (Slice.CpuType != MULTI_ARCH_CPU_X64)
      continue;
    // The slice lies behind the header and wholly in the buffer.
    UINT64 End = (UINT64)Slice.Offset + Slice.Size;
    // Offset and Size are widened before summing; with SourceSize 0x1000, a slice at 0xF00 of size
    // 0x200 ends at 0x1100 and is rejected.
    if (Slice.Offset < MULTI_ARCH_HEADER_SIZE || Slice.Offset >= Source->SourceSize ||
        End > MAX_UINT32 || End > Source->SourceSize)
      return EFI_LOAD_ERROR;
    Source->Source = (UINT8 *)Source->Source + Slice.Offset;
    Source->SourceSize = Slice.Size;
    return EFI_SUCCESS;
  }
  return EFI_NOT_FOUND;
}

// Verification is required by the key store's policy flag or by the policy callback; a trusted
// source skips it. A failed check is returned only when the callback asks; otherwise the load
// proceeds and the failure is announced.
EFI_STATUS VerifyImageForLoad(EFI_HANDLE DeviceHandle, ImageFileHandle *Source) {
  BOOLEAN Required = FALSE;
  // Without a key store there is no platform policy; the caller's may
  // still ask.
  if (!EFI_ERROR(LocateOnce(&gTrustedKeyStoreProtocolGuid, &mKeyStore))) {
    UINT32 Flags = 0;
    EFI_STATUS Status = mKeyStore->GetPolicy(mKeyStore, &Flags);
    if (EFI_ERROR(Status))
      return Status;
    Required = (Flags & TRUSTED_KEY_POLICY_VERIFY_IMAGES) != 0 ? TRUE : FALSE;
  }
  if (!Required && gImageLoadPolicyCallback != nullptr && gImageLoadPolicyCallback())
    Required = TRUE;
  if (!Required || IsTrustedImageSource(DeviceHandle))
    return EFI_SUCCESS;

  // The headers are read first to fill PeCoffHeaderOffset, IsTeImage and ImageType.
  ImageLoadContext Context = {};
  Context.ImageRead = ReadImageBuffer;
  Context.Handle = Source;
  EFI_STATUS Status = ReadImageHeaders(&Context);
  if (EFI_ERROR(Status))
    return Status;
  Status = VerifyPeImageSignature(&Context, TRUE, nullptr);
  if (Status == EFI_SUCCESS)
    return EFI_SUCCESS;
  // The callback is asked again here; returning the status stops the load.
  if (gImageLoadPolicyCallback != nullptr && gImageLoadPolicyCallback())
    return Status;
  // Loaded all the same: from now on no source is trusted, and whoever
  // listens learns of it.
  gUnverifiedImageLoaded = TRUE;
  // Listeners hear of the failure in general, then of which kind of image it was.
  Pulse(&gImageVerifyFailedNotifyGuid);
  Pulse(Context.ImageType == EFI_IMAGE_SUBSYSTEM_EFI_APPLICATION ? &gUnverifiedApplicationNotifyGuid
                                                                 : &gUnverifiedDriverNotifyGuid);
  return EFI_SUCCESS;
}

// Works on a local handle, so unwrapping narrows only the copy; the buffer itself can still
// change, through the DOS-stub zeroing and an outside block written over the embedded one.
EFI_STATUS EFIAPI VerifyImageBuffer(VOID *Buffer, UINTN Size) {
  if (Buffer == nullptr || Size == 0)
    return EFI_INVALID_PARAMETER;
  ImageFileHandle File = {IMAGE_FILE_HANDLE_SIGNATURE, Buffer, Size};
  IMAGE_SIGNATURE_BLOCK *Slice = nullptr;
  // A malformed container is left as it is and fails the header read.
  UnwrapMultiArchImage(&File, &Slice);
  ImageLoadContext Context = {};
  Context.ImageRead = ReadImageBuffer;
  Context.Handle = &File;
  EFI_STATUS Status = ReadImageHeaders(&Context);
  if (EFI_ERROR(Status))
    return Status;
  return VerifyPeImageSignature(&Context, FALSE, Slice);
}

// The RSA service is located before the parameters are checked, so its absence is reported first;
// past the size and signature checks the buffer is verified as a signed buffer.
EFI_STATUS EFIAPI VerifyCompressedBuffer(VOID *Buffer, UINTN Size) {
  EFI_STATUS Status = LocateOnce(&gRsaVerifyProtocolGuid, &mRsa);
  if (EFI_ERROR(Status))
    return Status;
  if (Buffer == nullptr || Size == 0)
    return EFI_INVALID_PARAMETER;
  if (Size < COMPRESSED_BUFFER_MIN_SIZE || ReadUnaligned32(Buffer) != COMPRESSED_BUFFER_SIGNATURE)
    return EFI_LOAD_ERROR;
  return VerifySignedBuffer(Buffer, Size);
}

// The block is the buffer's last IMAGE_SIGNATURE_BLOCK_SIZE bytes and signs everything before it:
// with Size equal to 100 plus the block size, the first 100 bytes are hashed, plus the Flag byte
// for version 2 or later.
EFI_STATUS EFIAPI VerifySignedBuffer(VOID *Buffer, UINTN Size) {
  EFI_STATUS Status = LocateOnce(&gRsaVerifyProtocolGuid, &mRsa);
  if (EFI_ERROR(Status))
    return Status;
  if (Buffer == nullptr)
    return EFI_INVALID_PARAMETER;
  if (Size < IMAGE_SIGNATURE_BLOCK_SIZE)
    return EFI_LOAD_ERROR;
  UINTN Signed = Size - IMAGE_SIGNATURE_BLOCK_SIZE;
  const UINT8 *Block = (const UINT8 *)Buffer + Signed;
  Status = CheckSignatureBlock((const IMAGE_SIGNATURE_BLOCK *)Block, FALSE);
  if (EFI_ERROR(Status))
    return Status;
  Status = HashSha256(Signed, Buffer, FALSE);
  if (!EFI_ERROR(Status) && Block[OFFSET_OF(IMAGE_SIGNATURE_BLOCK, Version)] >= kFlaggedVersion)
    Status = HashSha256(1, Block + OFFSET_OF(IMAGE_SIGNATURE_BLOCK, Flag), TRUE);
  if (EFI_ERROR(Status))
    return Status;
  return Verify(Block);
}

// The callback is in effect only for this one LoadImage call and cleared after it, so later loads
// see none.
EFI_STATUS EFIAPI LoadImageWithPolicy(BOOLEAN BootPolicy, EFI_HANDLE ParentImageHandle,
                                      EFI_DEVICE_PATH_PROTOCOL *DevicePath, VOID *SourceBuffer,
                                      UINTN SourceSize, EFI_HANDLE *ImageHandle,
                                      IMAGE_LOAD_POLICY_CALLBACK PolicyCallback) {
  gImageLoadPolicyCallback = PolicyCallback;
  EFI_STATUS Status =
      LoadImage(BootPolicy, ParentImageHandle, DevicePath, SourceBuffer, SourceSize, ImageHandle);
  gImageLoadPolicyCallback = nullptr;
  return Status;
}
