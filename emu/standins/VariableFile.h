// The board's variable-store file: the non-volatile variables and the high
// half of the monotonic counter, kept between runs of the board.
//
// Layout (little-endian, no padding), version 1:
//
//   header, 32 bytes:
//     Magic[8]       "DXEVARST"
//     Version        UINT32, 1
//     HeaderSize     UINT32, 32 (the records start here)
//     RecordCount    UINT32
//     BodySize       UINT32, bytes of the records (file size - HeaderSize)
//     Crc32          UINT32, CRC-32 of the whole file with this field as 0
//     MonotonicHigh  UINT32
//   RecordCount records, each:
//     RecordSize     UINT32, 32 + NameSize + DataSize
//     Attributes     UINT32
//     NameSize       UINT32, bytes of the UTF-16 name with its terminator
//     DataSize       UINT32
//     VendorGuid     EFI_GUID
//     Name           NameSize bytes
//     Data           DataSize bytes
//
// The parser takes the bytes as outside input: every size is checked
// before use, and a file that breaks any rule is refused whole.
//
//   VariableFileContents C;
//   std::string Why;
//   if (!ParseVariableFile(Bytes.data(), Bytes.size(), &C, &Why)) ...report Why...
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "uefi/UefiServices.h"

namespace emu::standins {

// Bounds of the store, as QueryVariableInfo reports them. A variable's
// name (with its terminator) and data together take at most
// kMaxVariableSize bytes; each variable uses kVariableOverhead more of its
// storage (its record header).
constexpr uint64_t kMaxVariableSize = 0x8000;
constexpr uint64_t kVariableOverhead = 32;
constexpr uint64_t kNvStorageSize = 0x40000;       // non-volatile variables
constexpr uint64_t kVolatileStorageSize = 0x40000; // volatile variables

constexpr uint32_t kVariableFileVersion = 1;
constexpr uint32_t kVariableFileHeaderSize = 32;
constexpr uint32_t kVariableRecordHeaderSize = 32;
// The largest valid file: the header and a full store of records.
constexpr uint64_t kVariableFileMaxBytes = kVariableFileHeaderSize + kNvStorageSize;

// Attribute bits a variable may carry in this store.
constexpr uint32_t kStorableAttributes =
    EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

struct StoredVariable {
  std::u16string Name; // without the terminator
  EFI_GUID Guid;
  uint32_t Attributes;
  std::vector<uint8_t> Data; // never empty
};

// Bytes the variable takes of its storage.
uint64_t VariableFootprint(const StoredVariable &V);

struct VariableFileContents {
  std::vector<StoredVariable> Variables; // non-volatile only
  uint32_t MonotonicHigh = 0;
};

// FALSE, with the first rule broken in *Error, when Buffer is not a valid
// version-1 store file; *Out is then untouched.
bool ParseVariableFile(const uint8_t *Buffer, size_t Size, VariableFileContents *Out,
                       std::string *Error);
std::vector<uint8_t> SerializeVariableFile(const VariableFileContents &Contents);

// Whether Path can serve as the board's store before a run starts: an
// existing file must be a regular file of a store's size at most that this
// program may read and write, and replace (host::CheckOutputFile); a
// missing one must be one it can create (a first boot). FALSE, with the
// reason, otherwise.
bool CheckVariableStorePath(const std::string &Path, std::string *Why);

} // namespace emu::standins
