// The firmware-volume builder: volumes, files and sections as data, laid
// out into the bytes the core reads. The fvbuild command builds one from a
// manifest (Manifest.h); tests build them directly and patch the built
// bytes to make malformed volumes.
//
//   fvbuild::Volume V;
//   V.Name = SomeGuid;                                  // extended header
//   fvbuild::File &F = V.Files.emplace_back();
//   F.Name = DriverGuid;
//   F.Type = EFI_FV_FILETYPE_DRIVER;
//   F.Sections = {fvbuild::Depex(Program),
//                 fvbuild::Guided(gLzmaCustomDecompressGuid,
//                                 {fvbuild::Leaf(EFI_SECTION_PE32, Image)})};
//   fvbuild::Bytes Image;
//   std::string Error;
//   if (!fvbuild::BuildVolume(V, &Image, &Error)) ...
//
//   // a file whose data no longer matches its checksum:
//   size_t At = fvbuild::FileOffsets(Image)[0];
//   Image[At + 24] ^= 1;
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "uefi/PiFirmwareFile.h"

namespace fvbuild {

using Bytes = std::vector<uint8_t>;

struct Section {
  uint8_t Type = EFI_SECTION_RAW;
  // A leaf's data (after its header). For a compression or GUID-defined
  // section that is not empty, the body behind the common header exactly as
  // written: fixtures of malformed encapsulations.
  Bytes Data;
  std::vector<Section> Children; // the sections a compression or GUID-defined section holds
  // Compression sections: EFI_NOT_COMPRESSED or EFI_STANDARD_COMPRESSION
  // (the standard Tiano form); any other value is written as given, with
  // the children stored.
  uint8_t CompressionType = EFI_STANDARD_COMPRESSION;
  // GUID-defined sections: the decoder named. The Tiano and LZMA GUIDs
  // encode the children; any other GUID stores them as they are.
  EFI_GUID DefinitionGuid = {};
  uint16_t GuidedAttributes = EFI_GUIDED_SECTION_PROCESSING_REQUIRED;
  // The 8-byte header with the size in ExtendedSize, also when the
  // section would fit the 24-bit size (larger sections always get it).
  bool Extended = false;
};

Section Leaf(uint8_t Type, Bytes Data);
// A user-interface section: the name as NUL-terminated UCS-2.
Section UserInterface(const std::string &Name);
// A version section: build number and NUL-terminated UCS-2 text.
Section Version(uint16_t Build, const std::string &Text);
Section Compressed(std::vector<Section> Children, uint8_t Type = EFI_STANDARD_COMPRESSION);
Section Guided(const EFI_GUID &Guid, std::vector<Section> Children,
               uint16_t Attributes = EFI_GUIDED_SECTION_PROCESSING_REQUIRED);

struct File {
  EFI_GUID Name = {};
  uint8_t Type = EFI_FV_FILETYPE_FREEFORM;
  bool Checksum = false; // a data checksum instead of the fixed 0xAA
  bool Fixed = false;
  bool Large = false; // the 28-byte header (FFS3 volumes)
  // Alignment of the data from the volume's start, in bytes: one a file
  // header can state (FfsDataAlignmentExponents). A pad file goes before
  // the file when the data would miss it.
  uint32_t Alignment = 1;
  // State bits as set (stored inverted in volumes of erase polarity 1).
  uint8_t State = EFI_FILE_HEADER_CONSTRUCTION | EFI_FILE_HEADER_VALID | EFI_FILE_DATA_VALID;
  std::vector<Section> Sections;
  Bytes Raw; // the data of a file without sections (RAW and pad files)
};

struct Volume {
  bool Ffs3 = false;
  bool ErasePolarity = true;
  bool MemoryMapped = true;
  uint32_t AlignmentExponent = 3; // the volume's required alignment, log2
  bool WeakAlignment = false;
  // Runs of the block map; empty: blocks of BlockSize, as many as needed.
  std::vector<EFI_FV_BLOCK_MAP_ENTRY> BlockMap;
  uint32_t BlockSize = 0x1000;
  // At least this many bytes (the last blocks are free space).
  uint64_t MinimumSize = 0;
  std::optional<EFI_GUID> Name; // an extended header naming the volume
  std::vector<File> Files;
};

// Compression and GUID-defined sections nested deeper than this are
// refused: well past the 32 levels the core opens (fixtures go beyond it),
// and shallow enough that the builder's recursion stays far inside its
// stack.
inline constexpr size_t kMaxSectionNesting = 256;
// The largest volume the builder lays out, and so the most a file packed
// into one may hold: flash parts hold a few MiB and the board's RAM lies
// below 4 GiB, so a larger size is a slip that would write gigabytes.
inline constexpr uint64_t kMaxVolumeSize = 1ULL << 30;

// The default attributes of a built volume (besides erase polarity,
// memory mapping and alignment): readable and read-enabled.
inline constexpr uint32_t kDefaultAttributes =
    EFI_FVB2_READ_ENABLED_CAP | EFI_FVB2_READ_STATUS | EFI_FVB2_READ_DISABLED_CAP;

// The section's bytes (header included), or false with the reason.
bool EncodeSection(const Section &S, Bytes *Out, std::string *Error);
// Sections one after the other, each at a 4-byte offset; no padding after
// the last.
bool EncodeSections(const std::vector<Section> &Sections, Bytes *Out, std::string *Error);
bool BuildVolume(const Volume &V, Bytes *Out, std::string *Error);

// ---- Reading and patching built volumes ----------------------------------------------

// The offsets of the files the volume holds, pad files included, in
// order (a walk of a volume this library built).
std::vector<size_t> FileOffsets(const Bytes &Image);
// Recomputes the volume header's checksum.
void FixHeaderChecksum(Bytes &Image);
// Recomputes a file's header checksum (and its data checksum when the
// file has the CHECKSUM attribute), after its bytes were changed.
void FixFileChecksums(Bytes &Image, size_t FileOffset);

// ---- Encoders and text --------------------------------------------------------------

// An LZMA buffer: the 13-byte header (real size, no end marker expected)
// and liblzma's raw LZMA1 stream.
bool LzmaEncode(const Bytes &Data, Bytes *Out, std::string *Error);
// A Tiano stream of the given form (TIANO_VERSION_STANDARD or TIANO_VERSION_TIANO).
bool TianoEncode(const Bytes &Data, uint32_t Version, Bytes *Out, std::string *Error);

// "PUSH <guid> PUSH <guid> AND END": the opcodes BEFORE, AFTER, PUSH (each
// with a GUID or a GUID's name), AND, OR, NOT, TRUE, FALSE, END, SOR, as
// they are written in the section.
bool ParseDepex(const std::string &Text, Bytes *Program, std::string *Error);
// A driver's dependency expression as add_driver's DEPEX gives it, compiled
// into the section's stack program (END added):
//   gEfiCpuArchProtocolGuid AND (gSmcIoProtocolGuid OR NOT <guid>)
//   TRUE        SOR gEfiVariableArchProtocolGuid        AFTER <file guid>
// Operands are GUIDs or GUID names; NOT binds tighter than AND, AND than OR.
bool CompileDepex(const std::string &Text, Bytes *Program, std::string *Error);
// The GUID of a name a dependency expression may use: the public GUIDs
// ("gEfiCpuArchProtocolGuid") and the protocols of the system's modules.
bool GuidByName(const std::string &Name, EFI_GUID *Guid);
// A GUID as text or by name.
bool ParseGuidOrName(const std::string &Text, EFI_GUID *Guid);

} // namespace fvbuild
