// The decoder registry, the core's extraction interface that decodes
// GUID-defined sections through it, and the search for the extractor of a
// section GUID that any module may have published.
#include "core/Handle.h"
#include "core/LzmaDecode.h"
#include "core/Memory.h"
#include "core/Section.h"
#include "core/ServiceTables.h"
#include "core/TianoDecode.h"
#include "core/FwVolFormat.h"
#include "lib/support/Memory.h"
#include "uefi/Guids.h"

namespace {

// The registry grows by this many entries at a time.
constexpr UINT32 kRegistryStep = 16;

constinit UINT32 mCapacity = 0;
constinit UINT32 mCount = 0;
constinit EFI_GUID *mGuids = nullptr;
constinit SectionDecoderDecode *mDecoders = nullptr;
constinit SectionDecoderGetInfo *mGetInfos = nullptr;

// The registry entry of a section GUID, or mCount.
UINT32 FindDecoder(const EFI_GUID *SectionGuid) {
  UINT32 Index = 0;
  while (Index < mCount && !CompareGuid(&mGuids[Index], SectionGuid))
    ++Index;
  return Index;
}

EFI_STATUS EFIAPI CoreExtractSection(const EFI_GUIDED_SECTION_EXTRACTION_PROTOCOL *,
                                     const VOID *InputSection, VOID **OutputBuffer,
                                     UINTN *OutputSize, UINT32 *AuthenticationStatus) {
  if (InputSection == nullptr || OutputBuffer == nullptr || OutputSize == nullptr ||
      AuthenticationStatus == nullptr)
    return EFI_INVALID_PARAMETER;
  // The section's own GUID chooses the decoder, whatever GUID this
  // interface was found under.
  EFI_GUID Guid;
  GuidedSectionGuid(InputSection, &Guid);
  UINT32 Index = FindDecoder(&Guid);
  if (Index == mCount)
    return EFI_UNSUPPORTED;
  UINT32 OutSize = 0;
  UINT32 ScratchSize = 0;
  UINT16 Attributes = 0;
  EFI_STATUS Status = mGetInfos[Index](InputSection, &OutSize, &ScratchSize, &Attributes);
  if (EFI_ERROR(Status))
    return Status;
  VOID *Scratch = nullptr;
  VOID *Output = nullptr;
  if (ScratchSize > 0) {
    Scratch = AllocateZeroPool(ScratchSize);
    if (Scratch == nullptr)
      return EFI_OUT_OF_RESOURCES;
  }
  if (OutSize > 0) {
    // Not zeroed: every decoder of the registry writes all OutSize bytes
    // when it succeeds (the LZMA one zeroes what an early end marker
    // leaves), and a failed decode's buffer is freed unread.
    if (EFI_ERROR(AllocatePool(EfiBootServicesData, OutSize, &Output))) {
      if (Scratch != nullptr)
        FreePool(Scratch);
      return EFI_OUT_OF_RESOURCES;
    }
    *OutputBuffer = Output;
  }
  Status = mDecoders[Index](InputSection, OutputBuffer, Scratch, AuthenticationStatus);
  if (Scratch != nullptr)
    FreePool(Scratch);
  if (EFI_ERROR(Status)) {
    if (Output != nullptr)
      FreePool(Output);
    return Status;
  }
  // A decoder that points at its data elsewhere: the caller owns a copy.
  if (*OutputBuffer != Output) {
    if (Output != nullptr)
      CopyMem(Output, *OutputBuffer, OutSize);
    *OutputBuffer = Output;
  }
  *OutputSize = OutSize;
  return EFI_SUCCESS;
}

} // namespace

constinit EFI_GUIDED_SECTION_EXTRACTION_PROTOCOL gCoreSectionExtraction = {CoreExtractSection};

EFI_STATUS InitSectionDecoderTables(void) {
  // The bigger arrays are made first: should one of them fail, the
  // registry keeps its entries, count and capacity as they were.
  UINT32 NewCapacity = mCapacity + kRegistryStep;
  EFI_GUID *Guids = (EFI_GUID *)AllocateZeroPool(NewCapacity * sizeof(EFI_GUID));
  SectionDecoderDecode *Decoders =
      (SectionDecoderDecode *)AllocateZeroPool(NewCapacity * sizeof(SectionDecoderDecode));
  SectionDecoderGetInfo *GetInfos =
      (SectionDecoderGetInfo *)AllocateZeroPool(NewCapacity * sizeof(SectionDecoderGetInfo));
  if (Guids == nullptr || Decoders == nullptr || GetInfos == nullptr) {
    if (Guids != nullptr)
      FreePool(Guids);
    if (Decoders != nullptr)
      FreePool(Decoders);
    if (GetInfos != nullptr)
      FreePool(GetInfos);
    return EFI_OUT_OF_RESOURCES;
  }
  if (mCount > 0) {
    CopyMem(Guids, mGuids, mCount * sizeof(EFI_GUID));
    CopyMem(Decoders, mDecoders, mCount * sizeof(SectionDecoderDecode));
    CopyMem(GetInfos, mGetInfos, mCount * sizeof(SectionDecoderGetInfo));
  }
  if (mGuids != nullptr) {
    FreePool(mGuids);
    FreePool(mDecoders);
    FreePool(mGetInfos);
  }
  mGuids = Guids;
  mDecoders = Decoders;
  mGetInfos = GetInfos;
  mCapacity = NewCapacity;
  return EFI_SUCCESS;
}

EFI_STATUS RegisterSectionDecoder(const EFI_GUID *SectionGuid, SectionDecoderGetInfo GetInfo,
                                  SectionDecoderDecode Decode) {
  if (SectionGuid == nullptr || GetInfo == nullptr || Decode == nullptr)
    return EFI_INVALID_PARAMETER;
  UINT32 Index = FindDecoder(SectionGuid);
  if (Index < mCount) {
    mGetInfos[Index] = GetInfo;
    mDecoders[Index] = Decode;
    return EFI_SUCCESS;
  }
  if (mCount == mCapacity && EFI_ERROR(InitSectionDecoderTables()))
    return EFI_OUT_OF_RESOURCES;
  mGuids[mCount] = *SectionGuid;
  mDecoders[mCount] = Decode;
  mGetInfos[mCount] = GetInfo;
  ++mCount;
  // The configuration table that, with the extraction protocol of step
  // 28, lets FindGuidedExtractor find the decoder.
  VOID *Table = AllocateCopyPool(sizeof(EFI_GUID), SectionGuid);
  if (Table != nullptr)
    InstallConfigurationTable(SectionGuid, Table);
  return EFI_SUCCESS;
}

void RegisterCoreSectionDecoders(void) {
  RegisterSectionDecoder(&gTianoCustomDecompressGuid, TianoSectionGetInfo, TianoSectionDecode);
  RegisterSectionDecoder(&gLzmaCustomDecompressGuid, LzmaSectionGetInfo, LzmaSectionDecode);
}

void InstallDecompressProtocols(void) {
  EFI_HANDLE Handle = nullptr;
  InstallMultipleProtocolInterfaces(&Handle, &gEfiDecompressProtocolGuid, &gTianoDecompress,
                                    &gEfiTianoDecompressProtocolGuid, &gTianoDecompress,
                                    &gLzmaDecompressProtocolGuid, &gLzmaDecompress, nullptr);
}

void InstallSectionExtraction(void) {
  EFI_HANDLE Handle = nullptr;
  for (UINT32 Index = mCount; Index-- > 0;)
    InstallInterfaceWithNotify(&Handle, &mGuids[Index], EFI_NATIVE_INTERFACE,
                               &gCoreSectionExtraction, TRUE);
}

UINT32 SectionDecoderCount(void) {
  return mCount;
}

UINT32 SectionDecoderCapacity(void) {
  return mCapacity;
}

BOOLEAN FindGuidedExtractor(const EFI_GUID *SectionGuid,
                            EFI_GUIDED_SECTION_EXTRACTION_PROTOCOL **Extraction) {
  if (gDxeCoreST == nullptr)
    return FALSE;
  BOOLEAN Published = FALSE;
  for (UINTN I = 0; I < gDxeCoreST->NumberOfTableEntries && !Published; ++I) {
    const EFI_CONFIGURATION_TABLE *Entry = &gDxeCoreST->ConfigurationTable[I];
    if (CompareGuid(&Entry->VendorGuid, SectionGuid))
      Published = Entry->VendorTable != nullptr &&
                  CompareMem(Entry->VendorTable, SectionGuid, sizeof(EFI_GUID)) == 0;
  }
  if (!Published)
    return FALSE;
  VOID *Interface = nullptr;
  if (EFI_ERROR(LocateProtocol(SectionGuid, nullptr, &Interface)) || Interface == nullptr)
    return FALSE;
  *Extraction = (EFI_GUIDED_SECTION_EXTRACTION_PROTOCOL *)Interface;
  return TRUE;
}
