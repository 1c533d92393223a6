// PE32+ to TE.
#include "tools/pe/TeImage.h"

#include <algorithm>

namespace pe {

namespace {

// Converts a PE32+ image into a TE image, which replaces every header before the section table
// with a smaller TE header. It first checks that the image's fields fit the TE header's narrower
// ones and that the image uses no data directories besides relocations, debug and the droppable
// ones. Each section's raw data is then placed at its RVA less Adjust, the size of the stripped
// headers less the TE header. The TE header, sections and section table are written, and the debug
// entries' file offsets are rewritten. *Out is set only on success.
constexpr uint64_t kTeHeaderSize = sizeof(EFI_TE_IMAGE_HEADER);
// TE images live in firmware volumes, which hold a few MiB: a larger one
// is a damaged image, not one to write out.
constexpr uint64_t kMaxTeImage = 64ULL << 20;

// Directories that TE drops: tables for unwinders and the operating
// system's loader, which the firmware's loader never reads.
bool Droppable(uint32_t Index) {
  // A droppable directory with data is accepted but is not copied into the TE header.
  return Index == EFI_IMAGE_DIRECTORY_ENTRY_EXCEPTION ||
         Index == EFI_IMAGE_DIRECTORY_ENTRY_LOAD_CONFIG;
}

} // namespace

bool ConvertToTe(const PeFile &Pe, std::vector<uint8_t> *Out, std::string *Error) {
  if (!Pe.Pe32Plus) {
    *Error = "only PE32+ images are converted";
    return false;
  }
  if (Pe.Sections.size() > 0xFF) {
    *Error = "more than 255 sections";
    return false;
  }
  if (Pe.Subsystem() > 0xFF) {
    *Error = "a subsystem above 255";
    return false;
  }
  // Everything before the section table is stripped, since the TE header and the copied section
  // table take its place.
  uint64_t Stripped = Pe.SectionTableOffset;
  if (Stripped > 0xFFFF || Stripped <= kTeHeaderSize) {
    *Error = "headers TE cannot describe (StrippedSize must be 41 to 65535)";
    return false;
  }
  // With 0x188 stripped bytes and a 40-byte TE header, Adjust is 0x160, so a section at RVA 0x1000
  // lands at file offset 0xEA0.
  uint64_t Adjust = Stripped - kTeHeaderSize;
  // Together with the per-section check below, this keeps every section's RVA above Stripped, so
  // that subtracting Adjust cannot wrap.
  if (Pe.BaseOfCode() <= Stripped) {
    *Error = "the code begins within the stripped headers";
    return false;
  }
  // Any directory holding data, other than relocations, debug and the droppable ones, stops the
  // conversion, because the TE header has room for only those two.
  for (uint32_t I = 0; I < Pe.NumberOfRvaAndSizes; ++I) {
    EFI_IMAGE_DATA_DIRECTORY D = Pe.Directory(I);
    if (D.Size == 0 || I == EFI_IMAGE_DIRECTORY_ENTRY_BASERELOC ||
        I == EFI_IMAGE_DIRECTORY_ENTRY_DEBUG || Droppable(I))
      continue;
    *Error = "data directory " + std::to_string(I) + " cannot be carried in TE";
    return false;
  }

  // The new layout: each section's raw data at its RVA less the adjustment.
  uint64_t TableEnd = kTeHeaderSize + Pe.Sections.size() * sizeof(EFI_IMAGE_SECTION_HEADER);
  uint64_t FileSize = TableEnd;
  std::vector<std::pair<uint64_t, uint64_t>> Placed; // [start, end) in the TE file
  for (const EFI_IMAGE_SECTION_HEADER &S : Pe.Sections) {
    if (S.VirtualAddress < Pe.BaseOfCode()) {
      *Error = "a section lies within the headers";
      return false;
    }
    if (S.SizeOfRawData == 0)
      continue;
    if ((uint64_t)S.VirtualAddress + S.SizeOfRawData > Pe.SizeOfImage()) {
      *Error = "a section's raw data reaches past the image";
      return false;
    }
    // Ranges are half-open, so [0x200, 0x400) and [0x400, 0x600) touch without overlapping and are
    // accepted.
    uint64_t Start = S.VirtualAddress - Adjust, End = Start + S.SizeOfRawData;
    for (const auto &P : Placed) {
      if (Start < P.second && P.first < End) {
        *Error = "sections overlap once laid out by address";
        return false;
      }
    }
    Placed.push_back({Start, End});
    // The file ends at the furthest section end, or at the section table when no section has raw
    // data.
    FileSize = std::max(FileSize, End);
  }
  if (FileSize > kMaxTeImage) {
    *Error = "the image is larger than a firmware volume holds";
    return false;
  }

  // Gaps between placed sections stay zero-filled.
  std::vector<uint8_t> Te(FileSize, 0);
  EFI_TE_IMAGE_HEADER H = {};
  H.Signature = EFI_TE_IMAGE_HEADER_SIGNATURE;
  H.Machine = Pe.Machine;
  H.NumberOfSections = (uint8_t)Pe.Sections.size();
  H.Subsystem = (uint8_t)Pe.Subsystem();
  H.StrippedSize = (uint16_t)Stripped;
  H.AddressOfEntryPoint = Pe.AddressOfEntryPoint();
  H.BaseOfCode = Pe.BaseOfCode();
  H.ImageBase = Pe.ImageBase();
  H.DataDirectory[EFI_TE_IMAGE_DIRECTORY_ENTRY_BASERELOC] =
      Pe.Directory(EFI_IMAGE_DIRECTORY_ENTRY_BASERELOC);
  H.DataDirectory[EFI_TE_IMAGE_DIRECTORY_ENTRY_DEBUG] =
      Pe.Directory(EFI_IMAGE_DIRECTORY_ENTRY_DEBUG);
  std::memcpy(Te.data(), &H, sizeof(H));
  for (size_t I = 0; I < Pe.Sections.size(); ++I) {
    EFI_IMAGE_SECTION_HEADER S = Pe.Sections[I];
    if (S.SizeOfRawData != 0) {
      std::memcpy(Te.data() + (S.VirtualAddress - Adjust), Pe.Bytes.data() + S.PointerToRawData,
                  S.SizeOfRawData);
      // The loader subtracts Adjust from this value, which yields the offset where the data was
      // just copied.
      S.PointerToRawData = S.VirtualAddress; // a PE file offset: the loader subtracts Adjust
    }
    std::memcpy(Te.data() + kTeHeaderSize + I * sizeof(S), &S, sizeof(S));
  }

  // Debug entries name their data by file offset too: the new one.
  EFI_IMAGE_DATA_DIRECTORY Debug = Pe.Directory(EFI_IMAGE_DIRECTORY_ENTRY_DEBUG);
  if (Debug.Size != 0) {
    uint64_t Unused;
    // The directory's RVA must be at least Adjust so that the subtraction below cannot wrap, and
    // it must lie in a section's raw data, which the copy above has already placed in Te.
    if (Debug.VirtualAddress < Adjust ||
        !Pe.RvaToOffset(Debug.VirtualAddress, Debug.Size, &Unused)) {
      *Error = "the debug directory lies outside every section";
      return false;
    }
    uint64_t Directory = Debug.VirtualAddress - Adjust;
    for (uint64_t At = 0; At + sizeof(EFI_IMAGE_DEBUG_DIRECTORY_ENTRY) <= Debug.Size;
         At += sizeof(EFI_IMAGE_DEBUG_DIRECTORY_ENTRY)) {
      EFI_IMAGE_DEBUG_DIRECTORY_ENTRY Entry;
      // The entries are read from Te, into which the section copy has already moved them.
      std::memcpy(&Entry, Te.data() + Directory + At, sizeof(Entry));
      // Empty entries are left as they are.
      if (Entry.SizeOfData == 0)
        continue;
      if (Entry.RVA == 0 || !Pe.RvaToOffset(Entry.RVA, Entry.SizeOfData, &Unused)) {
        *Error = "debug data lies outside every section";
        return false;
      }
      // The file offset is given in the same RVA form as PointerToRawData, from which the loader
      // subtracts Adjust.
      Entry.FileOffset = Entry.RVA;
      std::memcpy(Te.data() + Directory + At, &Entry, sizeof(Entry));
    }
  }
  *Out = std::move(Te);
  return true;
}

} // namespace pe
