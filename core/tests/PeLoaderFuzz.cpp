// libFuzzer target: the PE/COFF engine on any bytes. Headers, placement
// into a heap buffer of exactly the image's size, relocation with a fixup
// record, and the debug-record lookup over the loaded image and over the
// raw bytes, each checked against what the engine promises.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "core/PeCoff.h"

namespace {

// Larger images are real but slow to fuzz: the checks are the same.
constexpr uint64_t kMaxImage = 16ULL << 20;

void Check(bool Condition) {
  if (!Condition)
    abort();
}

bool InImage(uint64_t Address, uint64_t Base, uint64_t Size) {
  return Address >= Base && Address - Base < Size;
}

// A debug-record name must end inside the image it was found in.
void CheckName(const CHAR8 *Name, const uint8_t *Base, uint64_t Size) {
  if (Name == nullptr)
    return;
  const uint8_t *At = (const uint8_t *)Name;
  Check(At >= Base && (uint64_t)(At - Base) < Size);
  Check(memchr(At, 0, Size - (uint64_t)(At - Base)) != nullptr);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  CheckName(FindDebugRecordInImage(Data, Size), Data, Size);

  // The engine reads the file only through the callback.
  ImageFileHandle File = {IMAGE_FILE_HANDLE_SIGNATURE, (VOID *)Data, Size};
  ImageLoadContext C = {};
  C.ImageRead = ReadImageBuffer;
  C.Handle = &File;
  if (ReadImageHeaders(&C) != EFI_SUCCESS || C.ImageSize == 0 || C.ImageSize > kMaxImage)
    return 0;
  uint64_t Alignment = C.SectionAlignment > 4096 ? C.SectionAlignment : 4096;
  if (Alignment > kMaxImage)
    return 0;
  uint64_t Rounded = (C.ImageSize + Alignment - 1) / Alignment * Alignment;
  uint8_t *Image = (uint8_t *)aligned_alloc(Alignment, Rounded);
  if (Image == nullptr)
    return 0;
  C.ImageAddress = (UINT64)(uintptr_t)Image;
  uint8_t *Fixups = nullptr;
  if (LoadImageSections(&C) == EFI_SUCCESS) {
    Check(C.EntryPoint == 0 || InImage(C.EntryPoint, C.ImageAddress, C.ImageSize));
    Check(C.HiiResourceData == 0 || InImage(C.HiiResourceData, C.ImageAddress, C.ImageSize));
    Check(C.CodeView == nullptr ||
          InImage((UINT64)(uintptr_t)C.CodeView, C.ImageAddress, C.ImageSize));
    if (C.FixupDataSize != 0 && C.FixupDataSize <= kMaxImage) {
      Fixups = (uint8_t *)malloc(C.FixupDataSize);
      C.FixupData = Fixups;
    }
    RelocateImage(&C);
    CheckName(FindDebugRecordInImage(Image, C.ImageSize), Image, C.ImageSize);
  }
  free(Fixups);
  free(Image);
  return 0;
}
