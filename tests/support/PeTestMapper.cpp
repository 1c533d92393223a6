// Test-only PE32+ mapping with relocation.
#include "tests/support/PeTestMapper.h"

#include <cstring>
#include <fstream>
#include <iterator>

#include "uefi/PeImage.h"

namespace fwtest {

// Replaces Out with every byte of the file. It sets Error and returns false only when the file
// cannot be opened, so an empty file gives an empty vector and true.
bool ReadImageFile(const std::string &Path, std::vector<uint8_t> *Out, std::string *Error) {
  std::ifstream F(Path, std::ios::binary);
  if (!F) {
    *Error = "cannot read " + Path;
    return false;
  }
  Out->assign(std::istreambuf_iterator<char>(F), std::istreambuf_iterator<char>());
  return true;
}

// First it checks the headers against the file. Then it clears SizeOfImage bytes at Base, copies
// the headers and each section, and adds Base minus ImageBase to every DIR64 slot.
bool MapPeImage(const std::vector<uint8_t> &File, uint64_t Base, MappedImage *Out,
                std::string *Error) {
  auto Fail = [Error](const char *Why) {
    *Error = Why;
    return false;
  };
  if (File.size() < sizeof(EFI_IMAGE_DOS_HEADER))
    return Fail("file too small for a DOS header");
  const auto *Dos = (const EFI_IMAGE_DOS_HEADER *)File.data();
  if (Dos->e_magic != EFI_IMAGE_DOS_SIGNATURE)
    return Fail("no MZ signature");
  uint64_t NtOffset = Dos->e_lfanew;
  // NtOffset is checked before it is subtracted, so the remaining size cannot wrap.
  if (NtOffset > File.size() || File.size() - NtOffset < sizeof(EFI_IMAGE_NT_HEADERS64))
    return Fail("PE headers outside the file");
  const auto *Nt = (const EFI_IMAGE_NT_HEADERS64 *)(File.data() + NtOffset);
  if (Nt->Signature != EFI_IMAGE_NT_SIGNATURE ||
      Nt->OptionalHeader.Magic != EFI_IMAGE_NT_OPTIONAL_HDR64_MAGIC ||
      Nt->FileHeader.Machine != EFI_IMAGE_MACHINE_X64)
    return Fail("not a PE32+ x64 image");
  const EFI_IMAGE_OPTIONAL_HEADER64 &Opt = Nt->OptionalHeader;
  if (Opt.SizeOfHeaders > File.size() || Opt.SizeOfHeaders > Opt.SizeOfImage)
    return Fail("headers larger than the file or the image");

  uint8_t *Dst = (uint8_t *)Base;
  // Clearing first leaves each section's tail past its file data at zero, and also any gap between
  // sections.
  memset(Dst, 0, Opt.SizeOfImage);
  memcpy(Dst, File.data(), Opt.SizeOfHeaders);
  // The 4 is the NT signature before the file header. The table starts after the optional header's
  // declared size, not after the struct's size.
  uint64_t SectionsOffset =
      NtOffset + 4 + sizeof(EFI_IMAGE_FILE_HEADER) + Nt->FileHeader.SizeOfOptionalHeader;
  uint64_t Count = Nt->FileHeader.NumberOfSections;
  if (SectionsOffset > File.size() ||
      (File.size() - SectionsOffset) / sizeof(EFI_IMAGE_SECTION_HEADER) < Count)
    return Fail("section table outside the file");
  const auto *Sections = (const EFI_IMAGE_SECTION_HEADER *)(File.data() + SectionsOffset);
  for (uint64_t I = 0; I < Count; ++I) {
    const EFI_IMAGE_SECTION_HEADER &S = Sections[I];
    // Only the smaller of the two sizes is copied. For example, raw 0x200 and virtual 0x180 copy
    // 0x180 bytes.
    uint64_t Raw = S.SizeOfRawData < S.Misc.VirtualSize ? S.SizeOfRawData : S.Misc.VirtualSize;
    if (S.VirtualAddress > Opt.SizeOfImage || Raw > Opt.SizeOfImage - S.VirtualAddress ||
        S.PointerToRawData > File.size() || Raw > File.size() - S.PointerToRawData)
      return Fail("section outside the file or the image");
    memcpy(Dst + S.VirtualAddress, File.data() + S.PointerToRawData, Raw);
  }

  // Base relocations: only DIR64 (and padding) appear in x64 images.
  int64_t Delta = (int64_t)(Base - Opt.ImageBase);
  // The relocation directory exists only when the header declares at least that many directories.
  if (Opt.NumberOfRvaAndSizes > EFI_IMAGE_DIRECTORY_ENTRY_BASERELOC) {
    const EFI_IMAGE_DATA_DIRECTORY &Dir = Opt.DataDirectory[EFI_IMAGE_DIRECTORY_ENTRY_BASERELOC];
    if (Dir.VirtualAddress > Opt.SizeOfImage || Dir.Size > Opt.SizeOfImage - Dir.VirtualAddress)
      return Fail("relocation directory outside the image");
    uint64_t Off = Dir.VirtualAddress, End = Dir.VirtualAddress + (uint64_t)Dir.Size;
    while (End - Off >= sizeof(EFI_IMAGE_BASE_RELOCATION)) {
      // The directory is an RVA, so blocks are read from the mapped copy, not the file.
      const auto *Block = (const EFI_IMAGE_BASE_RELOCATION *)(Dst + Off);
      if (Block->SizeOfBlock < sizeof *Block || Block->SizeOfBlock > End - Off)
        return Fail("bad relocation block");
      const uint16_t *Entry = (const uint16_t *)(Block + 1);
      // Each 16-bit entry holds its type in the top 4 bits and a page offset in the low 12. For
      // example, 0xA123 is type 10 at the block's address plus 0x123.
      uint64_t N = (Block->SizeOfBlock - sizeof *Block) / 2;
      for (uint64_t I = 0; I < N; ++I) {
        uint16_t Type = Entry[I] >> 12;
        uint64_t Rva = Block->VirtualAddress + (Entry[I] & 0xFFF);
        if (Type == EFI_IMAGE_REL_BASED_ABSOLUTE)
          continue;
        // The 8-byte value must end inside the image.
        if (Type != EFI_IMAGE_REL_BASED_DIR64 || Rva > Opt.SizeOfImage - 8)
          return Fail("unexpected relocation");
        uint64_t V;
        memcpy(&V, Dst + Rva, 8);
        // Unsigned wraparound makes a negative Delta move the address down, for example when Base
        // is below ImageBase.
        V += Delta;
        memcpy(Dst + Rva, &V, 8);
      }
      Off += Block->SizeOfBlock;
    }
  }
  // As the core's loader does: the loaded headers name where the image is.
  auto *Loaded = (EFI_IMAGE_NT_HEADERS64 *)(Dst + NtOffset);
  Loaded->OptionalHeader.ImageBase = Base;
  Out->Base = Base;
  Out->Size = Opt.SizeOfImage;
  // The entry point is returned as an absolute address, Base plus the entry point's RVA.
  Out->EntryPoint = Base + Opt.AddressOfEntryPoint;
  return true;
}

} // namespace fwtest
