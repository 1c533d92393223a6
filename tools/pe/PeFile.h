// The host tools' own PE reader: one image file in memory, its headers
// parsed and checked against the file, with typed reads and writes at file
// offsets. The tools (te-convert, image-sign, kvxb-postlink) rewrite images
// the build produces; this reader shares no code with the firmware's
// loader, so that each checks the other.
//
//   pe::PeFile Pe;
//   std::string Error;
//   if (!pe::PeFile::Parse(std::move(Bytes), &Pe, &Error)) ...;
//   EFI_IMAGE_DATA_DIRECTORY Debug = Pe.Directory(EFI_IMAGE_DIRECTORY_ENTRY_DEBUG);
//   uint64_t Offset;
//   if (Pe.RvaToOffset(Debug.VirtualAddress, Debug.Size, &Offset)) ...
#pragma once
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "uefi/PeImage.h"

namespace pe {

// The whole file, read or written in one piece, with the host tools'
// checked file access (tools/common/HostFile.h); What names the file in
// messages: "image 'x.efi' is a directory".
bool ReadFile(const std::string &Path, std::vector<uint8_t> *Out, std::string *Error,
              const char *What = "image");
// Writes a new file beside Path and renames it over Path once whole
// (host::ReplaceOutputFile): a symbolic link's target is written, and a
// FIFO or a character device is written through.
bool WriteFile(const std::string &Path, const std::vector<uint8_t> &Bytes, std::string *Error,
               const char *What = "image");

class PeFile {
public:
  // Checks that the headers and the section table lie in the file and are
  // of a form the tools handle (PE32 or PE32+, at most 16 directories).
  static bool Parse(std::vector<uint8_t> Bytes, PeFile *Out, std::string *Error);

  std::vector<uint8_t> Bytes;
  uint32_t Lfanew = 0; // offset of the PE signature
  bool Pe32Plus = false;
  uint16_t Machine = 0;
  uint64_t OptionalHeaderOffset = 0;
  uint32_t NumberOfRvaAndSizes = 0;
  uint64_t SectionTableOffset = 0; // also the size of every header before it
  std::vector<EFI_IMAGE_SECTION_HEADER> Sections;

  // Optional-header fields that both forms have, at their file offsets.
  uint64_t FieldOffset(uint32_t Pe32Offset, uint32_t Pe64Offset) const {
    return OptionalHeaderOffset + (Pe32Plus ? Pe64Offset : Pe32Offset);
  }
  uint32_t AddressOfEntryPoint() const;
  uint32_t BaseOfCode() const;
  uint64_t ImageBase() const;
  uint32_t SectionAlignment() const;
  uint32_t SizeOfImage() const;
  uint32_t SizeOfHeaders() const;
  uint16_t Subsystem() const;
  uint64_t CheckSumOffset() const;

  // A data directory (empty when the header has fewer), and the file
  // offset of its entry (0 when the header has none).
  EFI_IMAGE_DATA_DIRECTORY Directory(uint32_t Index) const;
  uint64_t DirectoryEntryOffset(uint32_t Index) const;

  // The file offset of [Rva, Rva + Length) through the raw data of the
  // section that holds it; false when no section's raw data holds it all.
  bool RvaToOffset(uint64_t Rva, uint64_t Length, uint64_t *Offset) const;

  // [Offset, Offset + Length) lies in the file.
  bool InFile(uint64_t Offset, uint64_t Length) const {
    return Offset <= Bytes.size() && Length <= Bytes.size() - Offset;
  }
  template <typename T> T Read(uint64_t Offset) const {
    T Value;
    std::memcpy(&Value, Bytes.data() + Offset, sizeof(T));
    return Value;
  }
  template <typename T> void Write(uint64_t Offset, T Value) {
    std::memcpy(Bytes.data() + Offset, &Value, sizeof(T));
  }

  // The PE checksum of the file as it is now (the CheckSum field counted
  // as zero), for images whose CheckSum is set.
  uint32_t ComputeCheckSum() const;
  // Recomputes the CheckSum field when it is not zero.
  void UpdateCheckSum();
};

} // namespace pe
