// Reading and writing the board's variable-store file.
#include "emu/standins/VariableFile.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "lib/support/Crc32.h"
#include "tools/common/HostFile.h"
#include "tools/common/LittleEndian.h"
#include "tools/common/Text.h"

namespace emu::standins {

namespace {

// Eight bytes with no terminator, so the memcmp in ParseVariableFile and the vector built in
// SerializeVariableFile both use all of sizeof kMagic.
constexpr char kMagic[8] = {'D', 'X', 'E', 'V', 'A', 'R', 'S', 'T'};
// Where the CRC field starts; both the parser and the writer compute the CRC with these four bytes
// as zero.
constexpr size_t kCrcOffset = 24;

// Appends V's four bytes as they lie in memory; ParseVariableFile reads them back with
// host::LoadLe32.
void Put32(std::vector<uint8_t> &Out, uint32_t V) {
  uint8_t B[4];
  memcpy(B, &V, sizeof B);
  Out.insert(Out.end(), B, B + 4);
}

// Lets each check report and return false in one statement; Error may be null.
bool Fail(std::string *Error, const char *Why) {
  if (Error != nullptr)
    *Error = Why;
  return false;
}

// A variable is its name and GUID together: the same name under two GUIDs is two variables.
bool SameVariable(const StoredVariable &A, const std::u16string &Name, const EFI_GUID &Guid) {
  return A.Name == Name && memcmp(&A.Guid, &Guid, sizeof Guid) == 0;
}

} // namespace

// For example, the name "Boot" (4 units plus terminator, 10 bytes) with 8 bytes of data takes 32 +
// 10 + 8 = 50 bytes.
uint64_t VariableFootprint(const StoredVariable &V) {
  return kVariableOverhead + (V.Name.size() + 1) * sizeof(char16_t) + V.Data.size();
}

bool ParseVariableFile(const uint8_t *Buffer, size_t Size, VariableFileContents *Out,
                       std::string *Error) {
  // Checking Size first keeps every header read below, up to offset 31, inside the buffer.
  if (Buffer == nullptr || Size < kVariableFileHeaderSize)
    return Fail(Error, "shorter than its header");
  if (memcmp(Buffer, kMagic, sizeof kMagic) != 0)
    return Fail(Error, "not a variable store (bad magic)");
  uint32_t Version = host::LoadLe32(Buffer + 8);
  uint32_t HeaderSize = host::LoadLe32(Buffer + 12);
  uint32_t RecordCount = host::LoadLe32(Buffer + 16);
  uint32_t BodySize = host::LoadLe32(Buffer + 20);
  uint32_t Crc = host::LoadLe32(Buffer + kCrcOffset);
  if (Version != kVariableFileVersion)
    return Fail(Error, "unsupported version");
  // The body follows the header and ends the file exactly: a truncated or
  // extended file fails here, before any record is read.
  if (HeaderSize < kVariableFileHeaderSize || HeaderSize > Size || BodySize != Size - HeaderSize)
    return Fail(Error, "sizes in the header do not match the file");
  uint8_t Zero[4] = {};
  // CRC over the file with the CRC field taken as zero, in three pieces: bytes 0 to 23, four zero
  // bytes, then offset 28 to the end; Size is at least 32 here, so the last length cannot wrap.
  uint32_t Actual = CalculateCrc32Continue(0, Buffer, kCrcOffset);
  Actual = CalculateCrc32Continue(Actual, Zero, sizeof Zero);
  Actual = CalculateCrc32Continue(Actual, Buffer + kCrcOffset + 4, Size - kCrcOffset - 4);
  if (Actual != Crc)
    return Fail(Error, "CRC mismatch");

  VariableFileContents C;
  // MonotonicHigh is the last header field, at offset 28.
  C.MonotonicHigh = host::LoadLe32(Buffer + 28);
  uint64_t Used = 0;
  size_t Offset = HeaderSize;
  for (uint32_t I = 0; I < RecordCount; ++I) {
    // Offset <= Size holds on entry; each length is compared with what
    // remains, so no sum below can pass the end of the buffer or wrap.
    size_t Remaining = Size - Offset;
    if (Remaining < kVariableRecordHeaderSize)
      return Fail(Error, "record header past the end of the file");
    const uint8_t *R = Buffer + Offset;
    uint32_t RecordSize = host::LoadLe32(R);
    uint32_t Attributes = host::LoadLe32(R + 4);
    uint32_t NameSize = host::LoadLe32(R + 8);
    uint32_t DataSize = host::LoadLe32(R + 12);
    // Written as a subtraction so NameSize + DataSize is never formed in 32 bits; the first test
    // keeps the subtraction from wrapping.
    if (NameSize > kMaxVariableSize || DataSize > kMaxVariableSize - NameSize)
      return Fail(Error, "record larger than a variable may be");
    // Widened to 64 bits so 32 + NameSize + DataSize is compared without wrapping.
    if ((uint64_t)RecordSize != kVariableRecordHeaderSize + (uint64_t)NameSize + DataSize ||
        RecordSize > Remaining)
      return Fail(Error, "record size does not match its contents or the file");
    // A name is at least one character and its terminator, in whole
    // UTF-16 units, with no terminator before the last unit.
    if (NameSize < 2 * sizeof(char16_t) || NameSize % sizeof(char16_t) != 0)
      return Fail(Error, "bad name size");
    // An empty data part is refused, keeping StoredVariable::Data non-empty.
    if (DataSize == 0)
      return Fail(Error, "variable without data");
    // Only storable bits, and both non-volatile and boot-service access, must be set.
    if ((Attributes & ~kStorableAttributes) != 0 || (Attributes & EFI_VARIABLE_NON_VOLATILE) == 0 ||
        (Attributes & EFI_VARIABLE_BOOTSERVICE_ACCESS) == 0)
      return Fail(Error, "attributes of a variable that cannot be stored");
    StoredVariable V;
    memcpy(&V.Guid, R + 16, sizeof V.Guid);
    V.Attributes = Attributes;
    size_t Units = NameSize / sizeof(char16_t);
    // Units is at least 2 here, so the name keeps at least one unit, without its terminator.
    V.Name.resize(Units - 1);
    memcpy(V.Name.data(), R + kVariableRecordHeaderSize, (Units - 1) * sizeof(char16_t));
    char16_t Last;
    memcpy(&Last, R + kVariableRecordHeaderSize + NameSize - sizeof(char16_t), sizeof Last);
    // The last unit must be the terminator and no earlier unit may be zero, so the name's size and
    // its string agree.
    if (Last != 0 || V.Name.find(u'\0') != std::u16string::npos)
      return Fail(Error, "name not terminated where its size says");
    const uint8_t *Data = R + kVariableRecordHeaderSize + NameSize;
    V.Data.assign(Data, Data + DataSize);
    // Each record is compared with every earlier one, so a duplicate is caught whatever its
    // position.
    for (const StoredVariable &Earlier : C.Variables) {
      if (SameVariable(Earlier, V.Name, V.Guid))
        return Fail(Error, "a variable stored twice");
    }
    Used += VariableFootprint(V);
    // Footprints are summed with the same measure SetVariable checks its limit with, so a loaded
    // file never holds more than the store would accept.
    if (Used > kNvStorageSize)
      return Fail(Error, "more variables than the store holds");
    C.Variables.push_back(std::move(V));
    Offset += RecordSize;
  }
  // The records must use up the body exactly; extra bytes after the last one fail the parse.
  if (Offset != Size)
    return Fail(Error, "bytes after the last record");
  *Out = std::move(C);
  return true;
}

std::vector<uint8_t> SerializeVariableFile(const VariableFileContents &Contents) {
  std::vector<uint8_t> Out(kMagic, kMagic + sizeof kMagic);
  Put32(Out, kVariableFileVersion);
  Put32(Out, kVariableFileHeaderSize);
  Put32(Out, (uint32_t)Contents.Variables.size());
  // Body size and CRC are patched once every record has been appended.
  Put32(Out, 0); // body size, below
  Put32(Out, 0); // CRC, last
  Put32(Out, Contents.MonotonicHigh);
  for (const StoredVariable &V : Contents.Variables) {
    // NameSize counts the terminator, which c_str() supplies, so copying NameSize bytes from
    // c_str() stays inside the string.
    uint32_t NameSize = (uint32_t)((V.Name.size() + 1) * sizeof(char16_t));
    uint32_t DataSize = (uint32_t)V.Data.size();
    Put32(Out, kVariableRecordHeaderSize + NameSize + DataSize);
    Put32(Out, V.Attributes);
    Put32(Out, NameSize);
    Put32(Out, DataSize);
    const uint8_t *G = (const uint8_t *)&V.Guid;
    Out.insert(Out.end(), G, G + sizeof V.Guid);
    const uint8_t *N = (const uint8_t *)V.Name.c_str();
    Out.insert(Out.end(), N, N + NameSize);
    Out.insert(Out.end(), V.Data.begin(), V.Data.end());
  }
  uint32_t BodySize = (uint32_t)(Out.size() - kVariableFileHeaderSize);
  // Offset 20 is the BodySize field.
  memcpy(Out.data() + 20, &BodySize, sizeof BodySize);
  // Computed while the CRC field still holds zero, matching the parser's zero substitution.
  uint32_t Crc = CalculateCrc32(Out.data(), Out.size());
  memcpy(Out.data() + kCrcOffset, &Crc, sizeof Crc);
  return Out;
}

bool CheckVariableStorePath(const std::string &Path, std::string *Why) {
  std::string Store = "variable store '" + host::Printable(Path) + "'";
  struct stat St;
  bool Exists = stat(Path.c_str(), &St) == 0;
  // A missing file (ENOENT) is allowed and goes on to the creation check; any other stat error
  // stops here.
  if (!Exists && errno != ENOENT) {
    *Why = "cannot look at " + Store + ": " + strerror(errno);
    return false;
  }
  if (Exists && S_ISDIR(St.st_mode)) {
    *Why = Store + " is a directory";
    return false;
  }
  if (Exists && !S_ISREG(St.st_mode)) {
    *Why = Store + " is not a regular file";
    return false;
  }
  // Bounded by kVariableFileMaxBytes, the header plus a full non-volatile store.
  if (Exists && (uint64_t)St.st_size > kVariableFileMaxBytes) {
    *Why = Store + " has " + std::to_string(St.st_size) + " bytes; a store has at most " +
           std::to_string(kVariableFileMaxBytes);
    return false;
  }
  // Written whole beside the old store and renamed over it as the firmware
  // changes it (a first boot creates it): its folder must take a new file.
  std::string Reason;
  if (!host::CheckOutputFile(Path, host::OutputWrite::Replaced, &Reason)) {
    *Why = Store + (Exists ? " cannot be replaced: " : " cannot be created: ") + Reason;
    return false;
  }
  // Checked only for an existing file; a new one is covered by CheckOutputFile above.
  if (Exists && access(Path.c_str(), R_OK | W_OK) != 0) {
    *Why = Store + " cannot be read and written: " + strerror(errno);
    return false;
  }
  return true;
}

} // namespace emu::standins
