// libFuzzer target: any bytes as a firmware volume in memory. What is
// accepted is checked and scanned as the volume notification would (in
// place, or through the blocks when the volume says it is not
// memory-mapped), and every listed file is read whole and section by
// section, decoders included; then everything is freed again.
//
// The first byte says which checksums the target mends before the volume
// is looked at (bit 0 the header's, bit 1 each file header's), so that
// mutations get past them to the file scan and the sections as well.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "core/FwVol.h"
#include "core/FwVolBlock.h"
#include "core/Memory.h"
#include "core/tests/FuzzCore.h"

namespace {

void Check(bool Condition) {
  if (!Condition)
    abort();
}

const EFI_SECTION_TYPE kTypes[] = {EFI_SECTION_ALL,
                                   EFI_SECTION_COMPRESSION,
                                   EFI_SECTION_GUID_DEFINED,
                                   EFI_SECTION_PE32,
                                   EFI_SECTION_DXE_DEPEX,
                                   EFI_SECTION_USER_INTERFACE,
                                   EFI_SECTION_FIRMWARE_VOLUME_IMAGE,
                                   EFI_SECTION_RAW};

void ReadEveryFile(EFI_FIRMWARE_VOLUME2_PROTOCOL *Fv) {
  UINTN Key = 0;
  EFI_FV_FILETYPE Type = EFI_FV_FILETYPE_ALL;
  EFI_GUID Name;
  EFI_FV_FILE_ATTRIBUTES Attributes;
  UINTN Size;
  for (int Files = 0;
       Files < 64 && Fv->GetNextFile(Fv, &Key, &Type, &Name, &Attributes, &Size) == EFI_SUCCESS;
       ++Files, Type = EFI_FV_FILETYPE_ALL) {
    VOID *Buffer = nullptr;
    UINTN Read = 0;
    EFI_FV_FILETYPE Found;
    UINT32 Authentication;
    Check(Fv->ReadFile(Fv, &Name, &Buffer, &Read, &Found, &Attributes, &Authentication) ==
          EFI_SUCCESS);
    Check(Read == Size && Found == Type);
    FreePool(Buffer);
    for (EFI_SECTION_TYPE Section : kTypes) {
      for (UINTN Instance = 0; Instance < 2; ++Instance) {
        Buffer = nullptr;
        if (Fv->ReadSection(Fv, &Name, Section, Instance, &Buffer, &Read, &Authentication) ==
            EFI_SUCCESS)
          FreePool(Buffer);
      }
    }
  }
}

uint16_t Read16(const uint8_t *B) {
  return (uint16_t)(B[0] | B[1] << 8);
}

// The volume header's checksum, when its length lies inside the bytes.
void MendHeaderChecksum(uint8_t *Volume, size_t Size) {
  if (Size < sizeof(EFI_FIRMWARE_VOLUME_HEADER))
    return;
  uint16_t Length = Read16(Volume + OFFSET_OF(EFI_FIRMWARE_VOLUME_HEADER, HeaderLength));
  if (Length > Size)
    return;
  uint8_t *Checksum = Volume + OFFSET_OF(EFI_FIRMWARE_VOLUME_HEADER, Checksum);
  Checksum[0] = Checksum[1] = 0;
  uint16_t Sum = 0;
  for (size_t I = 0; I + 1 < Length; I += 2)
    Sum = (uint16_t)(Sum + Read16(Volume + I));
  Sum = (uint16_t)(0x10000 - Sum);
  Checksum[0] = (uint8_t)Sum;
  Checksum[1] = (uint8_t)(Sum >> 8);
}

// Each file header's sum, walking the files as far as their sizes lead.
void MendFileChecksums(uint8_t *Volume, size_t Size) {
  if (Size < sizeof(EFI_FIRMWARE_VOLUME_HEADER))
    return;
  size_t At = Read16(Volume + OFFSET_OF(EFI_FIRMWARE_VOLUME_HEADER, HeaderLength));
  while (At <= Size && Size - At >= sizeof(EFI_FFS_FILE_HEADER)) {
    uint8_t *File = Volume + At;
    File[16] = 0;
    uint8_t Sum = 0;
    for (size_t I = 0; I < sizeof(EFI_FFS_FILE_HEADER); ++I)
      Sum = (uint8_t)(Sum + File[I]);
    File[16] = (uint8_t)(File[17] + File[23] - Sum);
    size_t FileSize = File[20] | File[21] << 8 | File[22] << 16;
    if (FileSize < sizeof(EFI_FFS_FILE_HEADER))
      return;
    At = (At + FileSize + 7) & ~(size_t)7;
  }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzzcore::StartCore(true);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  if (Size < 2 || Size > (1u << 20))
    return 0;
  uint8_t Mend = *Data++;
  --Size;
  // On a page, as the earlier phase places volumes.
  EFI_PHYSICAL_ADDRESS Pages;
  UINTN Count = (Size + 0xFFF) / 0x1000;
  Check(AllocatePages(AllocateAnyPages, EfiBootServicesData, Count, &Pages) == EFI_SUCCESS);
  uint8_t *Volume = (uint8_t *)(uintptr_t)Pages;
  std::memcpy(Volume, Data, Size);
  if ((Mend & 2) != 0)
    MendFileChecksums(Volume, Size);
  if ((Mend & 1) != 0)
    MendHeaderChecksum(Volume, Size);
  BufferFvbInstance *Block;
  if (CreateBufferFvb((const EFI_FIRMWARE_VOLUME_HEADER *)(uintptr_t)Pages, Size, nullptr, 0,
                      &Block) == EFI_SUCCESS) {
    Fv2Instance *Fv;
    if (OpenFv2(&Block->Protocol, nullptr, &Fv) == EFI_SUCCESS) {
      ReadEveryFile(&Fv->Protocol);
      FreeFv2(Fv);
    }
    FreeBufferFvb(Block);
  }
  Check(FreePages(Pages, Count) == EFI_SUCCESS);
  return 0;
}
