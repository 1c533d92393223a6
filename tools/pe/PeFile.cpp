// The tools' PE reader: header checks against the file, and the PE
// checksum.
#include "tools/pe/PeFile.h"

#include <cstdio>

#include "tools/common/HostFile.h"

namespace pe {

// Loads and saves whole image files through the host file helpers, and parses a PE image held in
// memory. Parse checks the DOS header, PE signature, optional-header magic, directory count,
// section table and each section's raw data against the file length, and records the offsets it
// found. The accessors then read header fields through FieldOffset, which picks the PE32 or PE32+
// position from Pe32Plus. RvaToOffset maps addresses through the sections' raw data, and the
// checksum pair recomputes the PE checksum with the CheckSum field counted as zero.
bool ReadFile(const std::string &Path, std::vector<uint8_t> *Out, std::string *Error,
              const char *What) {
  return host::ReadInputFile(Path, {What, host::kMaxToolInputBytes, true}, Out, Error);
}

bool WriteFile(const std::string &Path, const std::vector<uint8_t> &Bytes, std::string *Error,
               const char *What) {
  return host::ReplaceOutputFile(Path, What, Bytes, Error);
}

// Parse builds into a local object and moves it into *Out only at the end, so *Out is untouched on
// every failure.
bool PeFile::Parse(std::vector<uint8_t> Bytes, PeFile *Out, std::string *Error) {
  PeFile P;
  P.Bytes = std::move(Bytes);
  if (!P.InFile(0, sizeof(EFI_IMAGE_DOS_HEADER)) ||
      P.Read<uint16_t>(0) != EFI_IMAGE_DOS_SIGNATURE) {
    *Error = "not a PE image: no DOS header";
    return false;
  }
  // e_lfanew is not checked here; the InFile test below rejects any value that puts the PE headers
  // beyond the file.
  P.Lfanew = P.Read<uint32_t>(OFFSET_OF(EFI_IMAGE_DOS_HEADER, e_lfanew));
  // Signature, file header and the optional header's magic.
  if (!P.InFile(P.Lfanew, 4 + sizeof(EFI_IMAGE_FILE_HEADER) + sizeof(uint16_t)) ||
      P.Read<uint32_t>(P.Lfanew) != EFI_IMAGE_NT_SIGNATURE) {
    *Error = "not a PE image: no PE signature";
    return false;
  }
  EFI_IMAGE_FILE_HEADER File = P.Read<EFI_IMAGE_FILE_HEADER>(P.Lfanew + 4);
  P.Machine = File.Machine;
  // The cast keeps the sum from wrapping in 32 bits when e_lfanew is near 4 GiB.
  P.OptionalHeaderOffset = (uint64_t)P.Lfanew + 4 + sizeof(EFI_IMAGE_FILE_HEADER);
  uint16_t Magic = P.Read<uint16_t>(P.OptionalHeaderOffset);
  uint64_t Fixed;
  if (Magic == EFI_IMAGE_NT_OPTIONAL_HDR32_MAGIC) {
    Fixed = OFFSET_OF(EFI_IMAGE_OPTIONAL_HEADER32, DataDirectory);
  } else if (Magic == EFI_IMAGE_NT_OPTIONAL_HDR64_MAGIC) {
    Fixed = OFFSET_OF(EFI_IMAGE_OPTIONAL_HEADER64, DataDirectory);
    P.Pe32Plus = true;
  } else {
    *Error = "unknown optional-header magic";
    return false;
  }
  // The declared size must cover every fixed field up to DataDirectory, which the accessors read,
  // and must lie in the file.
  if (File.SizeOfOptionalHeader < Fixed ||
      !P.InFile(P.OptionalHeaderOffset, File.SizeOfOptionalHeader)) {
    *Error = "optional header cut short";
    return false;
  }
  P.NumberOfRvaAndSizes =
      P.Read<uint32_t>(P.FieldOffset(OFFSET_OF(EFI_IMAGE_OPTIONAL_HEADER32, NumberOfRvaAndSizes),
                                     OFFSET_OF(EFI_IMAGE_OPTIONAL_HEADER64, NumberOfRvaAndSizes)));
  // For PE32+, the fixed part ends at 112 bytes, so 16 directories of 8 bytes need a
  // SizeOfOptionalHeader of at least 240.
  if (P.NumberOfRvaAndSizes > EFI_IMAGE_NUMBER_OF_DIRECTORY_ENTRIES ||
      Fixed + P.NumberOfRvaAndSizes * sizeof(EFI_IMAGE_DATA_DIRECTORY) >
          File.SizeOfOptionalHeader) {
    *Error = "data directories do not fit the optional header";
    return false;
  }
  // The section table follows the declared optional-header size, not the size implied by
  // NumberOfRvaAndSizes.
  P.SectionTableOffset = P.OptionalHeaderOffset + File.SizeOfOptionalHeader;
  if (!P.InFile(P.SectionTableOffset,
                (uint64_t)File.NumberOfSections * sizeof(EFI_IMAGE_SECTION_HEADER))) {
    *Error = "section table cut short";
    return false;
  }
  for (uint16_t I = 0; I < File.NumberOfSections; ++I) {
    EFI_IMAGE_SECTION_HEADER S = P.Read<EFI_IMAGE_SECTION_HEADER>(
        P.SectionTableOffset + I * sizeof(EFI_IMAGE_SECTION_HEADER));
    // A section with no raw data, such as zero-filled data, has no bytes in the file and so is not
    // checked.
    if (S.SizeOfRawData != 0 && !P.InFile(S.PointerToRawData, S.SizeOfRawData)) {
      *Error = "a section's raw data lies outside the file";
      return false;
    }
    P.Sections.push_back(S);
  }
  *Out = std::move(P);
  return true;
}

uint32_t PeFile::AddressOfEntryPoint() const {
  return Read<uint32_t>(FieldOffset(OFFSET_OF(EFI_IMAGE_OPTIONAL_HEADER32, AddressOfEntryPoint),
                                    OFFSET_OF(EFI_IMAGE_OPTIONAL_HEADER64, AddressOfEntryPoint)));
}

uint32_t PeFile::BaseOfCode() const {
  return Read<uint32_t>(FieldOffset(OFFSET_OF(EFI_IMAGE_OPTIONAL_HEADER32, BaseOfCode),
                                    OFFSET_OF(EFI_IMAGE_OPTIONAL_HEADER64, BaseOfCode)));
}

// ImageBase is 8 bytes in PE32+ and 4 bytes in PE32, so FieldOffset's single width of read cannot
// serve here.
uint64_t PeFile::ImageBase() const {
  if (Pe32Plus)
    return Read<uint64_t>(OptionalHeaderOffset + OFFSET_OF(EFI_IMAGE_OPTIONAL_HEADER64, ImageBase));
  return Read<uint32_t>(OptionalHeaderOffset + OFFSET_OF(EFI_IMAGE_OPTIONAL_HEADER32, ImageBase));
}

uint32_t PeFile::SectionAlignment() const {
  return Read<uint32_t>(FieldOffset(OFFSET_OF(EFI_IMAGE_OPTIONAL_HEADER32, SectionAlignment),
                                    OFFSET_OF(EFI_IMAGE_OPTIONAL_HEADER64, SectionAlignment)));
}

uint32_t PeFile::SizeOfImage() const {
  return Read<uint32_t>(FieldOffset(OFFSET_OF(EFI_IMAGE_OPTIONAL_HEADER32, SizeOfImage),
                                    OFFSET_OF(EFI_IMAGE_OPTIONAL_HEADER64, SizeOfImage)));
}

uint32_t PeFile::SizeOfHeaders() const {
  return Read<uint32_t>(FieldOffset(OFFSET_OF(EFI_IMAGE_OPTIONAL_HEADER32, SizeOfHeaders),
                                    OFFSET_OF(EFI_IMAGE_OPTIONAL_HEADER64, SizeOfHeaders)));
}

uint16_t PeFile::Subsystem() const {
  return Read<uint16_t>(FieldOffset(OFFSET_OF(EFI_IMAGE_OPTIONAL_HEADER32, Subsystem),
                                    OFFSET_OF(EFI_IMAGE_OPTIONAL_HEADER64, Subsystem)));
}

uint64_t PeFile::CheckSumOffset() const {
  return FieldOffset(OFFSET_OF(EFI_IMAGE_OPTIONAL_HEADER32, CheckSum),
                     OFFSET_OF(EFI_IMAGE_OPTIONAL_HEADER64, CheckSum));
}

// 0 can mean "no entry" because a real entry lies behind the PE signature and file header, at
// least 24 bytes in.
uint64_t PeFile::DirectoryEntryOffset(uint32_t Index) const {
  if (Index >= NumberOfRvaAndSizes)
    return 0;
  return FieldOffset(OFFSET_OF(EFI_IMAGE_OPTIONAL_HEADER32, DataDirectory),
                     OFFSET_OF(EFI_IMAGE_OPTIONAL_HEADER64, DataDirectory)) +
         (uint64_t)Index * sizeof(EFI_IMAGE_DATA_DIRECTORY);
}

EFI_IMAGE_DATA_DIRECTORY PeFile::Directory(uint32_t Index) const {
  uint64_t Offset = DirectoryEntryOffset(Index);
  if (Offset == 0)
    return EFI_IMAGE_DATA_DIRECTORY{0, 0};
  return Read<EFI_IMAGE_DATA_DIRECTORY>(Offset);
}

// The first section whose raw data holds the whole range wins. The subtractions are ordered so
// that nothing wraps. For a section at RVA 0x1000 with 0x200 raw bytes at file offset 0x400, RVA
// 0x1100 with Length 0x80 gives 0x500.
bool PeFile::RvaToOffset(uint64_t Rva, uint64_t Length, uint64_t *Offset) const {
  for (const EFI_IMAGE_SECTION_HEADER &S : Sections) {
    if (Rva < S.VirtualAddress || Rva - S.VirtualAddress > S.SizeOfRawData ||
        Length > S.SizeOfRawData - (Rva - S.VirtualAddress))
      continue;
    *Offset = S.PointerToRawData + (Rva - S.VirtualAddress);
    return true;
  }
  return false;
}

// The sum runs over little-endian 16-bit words and is folded back to 16 bits after each add. For
// example, 0x1FFFE folds to 0xFFFF. An odd final byte counts as a word with a zero high byte, and
// the two words of the CheckSum field are skipped.
uint32_t PeFile::ComputeCheckSum() const {
  uint64_t Skip = CheckSumOffset();
  uint64_t Sum = 0;
  for (uint64_t I = 0; I < Bytes.size(); I += 2) {
    if (I == Skip || I == Skip + 2)
      continue;
    uint16_t Word = Bytes[I];
    if (I + 1 < Bytes.size())
      Word |= (uint16_t)(Bytes[I + 1] << 8);
    Sum += Word;
    Sum = (Sum & 0xFFFF) + (Sum >> 16);
  }
  // A last fold absorbs any carry left by the loop's final fold, and then the file length is
  // added, as the PE checksum defines.
  Sum = (Sum & 0xFFFF) + (Sum >> 16);
  return (uint32_t)(Sum + Bytes.size());
}

void PeFile::UpdateCheckSum() {
  // A CheckSum of zero means none is set, and it is left zero.
  if (Read<uint32_t>(CheckSumOffset()) != 0)
    Write<uint32_t>(CheckSumOffset(), ComputeCheckSum());
}

} // namespace pe
