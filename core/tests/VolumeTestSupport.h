// What the volume, file and section tests share: volumes built with the
// volume builder and placed in the core's pages, the handles that carry a
// protocol, and a volume-block double over a host buffer with blocks of
// several sizes that is not memory-mapped.
//
//   fvbuild::Volume V;
//   ... V.Files ...
//   EFI_FIRMWARE_VOLUME2_PROTOCOL *Fv = volumetest::ProduceVolume(volumetest::Build(V));
//   std::vector<volumetest::Listed> Files = volumetest::ListFiles(Fv);
#pragma once
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/FwVolBlock.h"
#include "core/Handle.h"
#include "core/Memory.h"
#include "tools/fvbuild/FvBuild.h"
#include "uefi/Protocol/FirmwareVolume2.h"
#include "uefi/Protocol/FirmwareVolumeBlock.h"

namespace volumetest {

using Bytes = fvbuild::Bytes;

inline EFI_GUID TestGuid(uint8_t N) {
  return {0x5E1F0000u + N, 0x1234, 0x4321, {0x80, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, N}};
}

inline Bytes Build(const fvbuild::Volume &V) {
  Bytes Image;
  std::string Error;
  EXPECT_TRUE(fvbuild::BuildVolume(V, &Image, &Error)) << Error;
  return Image;
}

inline Bytes Pattern(size_t Size, uint8_t Seed) {
  Bytes Out(Size);
  for (size_t I = 0; I < Size; ++I)
    Out[I] = (uint8_t)(Seed + I * 7);
  return Out;
}

// A copy of Image in fresh boot-services pages, Misalign bytes from the
// page start (the pages stay allocated).
inline void *Place(const Bytes &Image, size_t Misalign = 0) {
  EFI_PHYSICAL_ADDRESS Address;
  UINTN Pages = (Image.size() + Misalign + 0xFFF) / 0x1000;
  EXPECT_EQ(AllocatePages(AllocateAnyPages, EfiBootServicesData, Pages, &Address), EFI_SUCCESS);
  void *At = (uint8_t *)(uintptr_t)Address + Misalign;
  std::memcpy(At, Image.data(), Image.size());
  return At;
}

inline std::vector<EFI_HANDLE> HandlesWith(const EFI_GUID &Protocol) {
  UINTN Count = 0;
  EFI_HANDLE *Buffer = nullptr;
  std::vector<EFI_HANDLE> Out;
  if (LocateHandleBuffer(ByProtocol, &Protocol, nullptr, &Count, &Buffer) == EFI_SUCCESS) {
    Out.assign(Buffer, Buffer + Count);
    FreePool(Buffer);
  }
  return Out;
}

inline EFI_FIRMWARE_VOLUME2_PROTOCOL *Fv2On(EFI_HANDLE Handle) {
  VOID *Fv = nullptr;
  if (HandleProtocol(Handle, &gEfiFirmwareVolume2ProtocolGuid, &Fv) != EFI_SUCCESS)
    return nullptr;
  return (EFI_FIRMWARE_VOLUME2_PROTOCOL *)Fv;
}

// Produces a copy of Image in fresh pages; the volume's file protocol, or
// NULL when the volume was refused.
inline EFI_FIRMWARE_VOLUME2_PROTOCOL *ProduceVolume(const Bytes &Image, EFI_HANDLE Parent = nullptr,
                                                    UINT32 Authentication = 0) {
  EFI_HANDLE Handle = nullptr;
  EXPECT_EQ(ProduceBufferFvb((const EFI_FIRMWARE_VOLUME_HEADER *)Place(Image), Image.size(), Parent,
                             Authentication, &Handle),
            EFI_SUCCESS);
  return Handle != nullptr ? Fv2On(Handle) : nullptr;
}

// One listed file as GetNextFile reports it.
struct Listed {
  EFI_GUID Name;
  EFI_FV_FILETYPE Type;
  EFI_FV_FILE_ATTRIBUTES Attributes;
  UINTN Size;
  bool operator==(const Listed &O) const {
    return std::memcmp(&Name, &O.Name, sizeof Name) == 0 && Type == O.Type &&
           Attributes == O.Attributes && Size == O.Size;
  }
};

inline std::vector<Listed> ListFiles(EFI_FIRMWARE_VOLUME2_PROTOCOL *Fv,
                                     EFI_FV_FILETYPE Filter = EFI_FV_FILETYPE_ALL) {
  std::vector<Listed> Out;
  UINTN Key = 0;
  for (;;) {
    Listed L{};
    L.Type = Filter;
    if (Fv->GetNextFile(Fv, &Key, &L.Type, &L.Name, &L.Attributes, &L.Size) != EFI_SUCCESS)
      return Out;
    Out.push_back(L);
  }
}

// A volume-block protocol over a host buffer that is not memory-mapped,
// with the block geometry given (runs of equal blocks), as a flash
// driver of another module would produce it.
struct BlockDouble {
  EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL Protocol; // first: members find the record from This
  Bytes Data;
  std::vector<EFI_FV_BLOCK_MAP_ENTRY> Runs;
  EFI_FVB_ATTRIBUTES_2 Attributes = EFI_FVB2_READ_STATUS | EFI_FVB2_ERASE_POLARITY;
  int Reads = 0;

  BlockDouble(Bytes Bytes_, std::vector<EFI_FV_BLOCK_MAP_ENTRY> Runs_)
      : Protocol{GetAttributes, SetAttributes, GetPhysicalAddress, GetBlockSize,
                 Read,          Write,         EraseBlocks,        nullptr},
        Data(std::move(Bytes_)), Runs(std::move(Runs_)) {}

  static BlockDouble *Of(const EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL *This) {
    return (BlockDouble *)This;
  }
  // The block's offset and size; false past the last block.
  bool Block(EFI_LBA Lba, uint64_t *Base, uint64_t *Size) const {
    uint64_t Offset = 0;
    for (const EFI_FV_BLOCK_MAP_ENTRY &Run : Runs) {
      if (Lba < Run.NumBlocks) {
        *Base = Offset + Lba * Run.Length;
        *Size = Run.Length;
        return true;
      }
      Lba -= Run.NumBlocks;
      Offset += (uint64_t)Run.NumBlocks * Run.Length;
    }
    return false;
  }
  static EFI_STATUS EFIAPI GetAttributes(const EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL *This,
                                         EFI_FVB_ATTRIBUTES_2 *Attributes) {
    *Attributes = Of(This)->Attributes;
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI SetAttributes(const EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL *,
                                         EFI_FVB_ATTRIBUTES_2 *) {
    return EFI_UNSUPPORTED;
  }
  static EFI_STATUS EFIAPI GetPhysicalAddress(const EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL *,
                                              EFI_PHYSICAL_ADDRESS *) {
    return EFI_UNSUPPORTED;
  }
  static EFI_STATUS EFIAPI GetBlockSize(const EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL *This,
                                        EFI_LBA Lba, UINTN *BlockSize, UINTN *NumberOfBlocks) {
    for (const EFI_FV_BLOCK_MAP_ENTRY &Run : Of(This)->Runs) {
      if (Lba < Run.NumBlocks) {
        *BlockSize = Run.Length;
        *NumberOfBlocks = Run.NumBlocks - Lba;
        return EFI_SUCCESS;
      }
      Lba -= Run.NumBlocks;
    }
    return EFI_INVALID_PARAMETER;
  }
  static EFI_STATUS EFIAPI Read(const EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL *This, EFI_LBA Lba,
                                UINTN Offset, UINTN *NumBytes, UINT8 *Buffer) {
    BlockDouble *D = Of(This);
    ++D->Reads;
    uint64_t Base, Size;
    if (!D->Block(Lba, &Base, &Size) || Offset > Size) {
      *NumBytes = 0;
      return EFI_BAD_BUFFER_SIZE;
    }
    UINTN Count = *NumBytes <= Size - Offset ? *NumBytes : (UINTN)(Size - Offset);
    std::memcpy(Buffer, D->Data.data() + Base + Offset, Count);
    if (Count == *NumBytes)
      return EFI_SUCCESS;
    *NumBytes = Count;
    return EFI_BAD_BUFFER_SIZE;
  }
  static EFI_STATUS EFIAPI Write(const EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL *, EFI_LBA, UINTN,
                                 UINTN *, UINT8 *) {
    return EFI_UNSUPPORTED;
  }
  static EFI_STATUS EFIAPI EraseBlocks(const EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL *, ...) {
    return EFI_UNSUPPORTED;
  }
};

} // namespace volumetest
