// The QIM container's parser, which takes the bytes as outside input, and
// the builder the recovery-folder tool uses.
#include "tools/common/QimContainerCodec.h"

#include <algorithm>
#include <cstring>
#include <set>

#include "tools/common/LittleEndian.h"

namespace host {

namespace {

// An entry's fixed part: the name length, the offset, the length and the
// boot order; the shortest entry has a one-character name.
constexpr size_t kEntryFixed = sizeof(UINT16) + sizeof(QIM_CONTAINER_ENTRY_TAIL);
constexpr size_t kShortestEntry = kEntryFixed + 2;

void Put(std::vector<uint8_t> &Out, uint64_t Value, size_t Bytes) {
  for (size_t I = 0; I < Bytes; ++I)
    Out.push_back((uint8_t)(Value >> (8 * I)));
}

// A path of the layout: "\name" repeated, no empty, "." or ".." name, no
// NUL, '/' or half of a UTF-16 pair in a name (names are UCS-2).
bool GoodPath(const std::u16string &Path) {
  if (Path.empty() || Path[0] != u'\\' || Path.back() == u'\\')
    return false;
  size_t Start = 1;
  while (Start <= Path.size()) {
    size_t End = Path.find(u'\\', Start);
    if (End == std::u16string::npos)
      End = Path.size();
    std::u16string Name = Path.substr(Start, End - Start);
    if (Name.empty() || Name == u"." || Name == u"..")
      return false;
    for (char16_t C : Name)
      if (C == 0 || C == u'/' || (C >= 0xD800 && C <= 0xDFFF))
        return false;
    Start = End + 1;
  }
  return true;
}

// Paths unique, and none a folder of another.
bool PathsFormOneTree(const std::vector<std::u16string> &Paths, std::string *Error) {
  std::set<std::u16string> Files, Folders;
  for (const std::u16string &P : Paths) {
    if (!Files.insert(P).second) {
      *Error = "two files of one path";
      return false;
    }
    for (size_t At = P.find(u'\\', 1); At != std::u16string::npos; At = P.find(u'\\', At + 1))
      Folders.insert(P.substr(0, At));
  }
  for (const std::u16string &F : Folders) {
    if (Files.count(F) != 0) {
      *Error = "a file's path is the folder of another";
      return false;
    }
  }
  return true;
}

} // namespace

bool ParseQimContainer(const uint8_t *Buffer, size_t Size, QimContainer *Out, std::string *Error) {
  if (Buffer == nullptr || Size < kQimHeaderSize) {
    *Error = "shorter than the header";
    return false;
  }
  QIM_CONTAINER_HEADER Header;
  memcpy(&Header, Buffer, sizeof Header);
  if (Header.Magic != QIM_CONTAINER_MAGIC) {
    *Error = "no container magic";
    return false;
  }
  QimContainer C;
  uint32_t Count = Header.FileCount;
  C.Flags = Header.Flags;
  C.VolumeUuid = Header.VolumeUuid;
  if ((C.Flags & ~QIM_KNOWN_FLAGS) != 0) {
    *Error = "unknown flags";
    return false;
  }
  // The count is checked against what the entries could take before
  // anything is reserved for them.
  if (Count > (Size - kQimHeaderSize) / kShortestEntry) {
    *Error = "more entries than the container holds";
    return false;
  }
  C.Files.reserve(Count);
  std::vector<std::u16string> Paths;
  size_t At = kQimHeaderSize;
  for (uint32_t I = 0; I < Count; ++I) {
    // Each field is checked against what is left before it is read.
    if (Size - At < 2) {
      *Error = "an entry runs past the end";
      return false;
    }
    size_t Characters = LoadLe16(Buffer + At);
    if (Characters == 0 || Size - At - 2 < Characters * 2 + (kEntryFixed - 2)) {
      *Error = Characters == 0 ? "an empty name" : "an entry runs past the end";
      return false;
    }
    QimFile F;
    for (size_t K = 0; K < Characters; ++K)
      F.Path.push_back((char16_t)LoadLe16(Buffer + At + 2 + 2 * K));
    At += 2 + Characters * 2;
    QIM_CONTAINER_ENTRY_TAIL Tail;
    memcpy(&Tail, Buffer + At, sizeof Tail);
    F.Offset = Tail.Offset;
    F.Length = Tail.Length;
    F.BootOrder = Tail.BootOrder;
    At += sizeof Tail;
    if (!GoodPath(F.Path)) {
      *Error = "a path the layout does not allow";
      return false;
    }
    // The file's bytes must lie in the container.
    if (F.Offset > Size || F.Length > Size - F.Offset) {
      *Error = "a file's bytes lie past the end";
      return false;
    }
    Paths.push_back(F.Path);
    C.Files.push_back(std::move(F));
  }
  if (!PathsFormOneTree(Paths, Error))
    return false;
  *Out = std::move(C);
  return true;
}

bool BuildQimContainer(uint32_t Flags, const EFI_GUID &VolumeUuid,
                       const std::vector<QimInputFile> &Files, std::vector<uint8_t> *Out,
                       std::string *Error) {
  if ((Flags & ~QIM_KNOWN_FLAGS) != 0) {
    *Error = "unknown flags";
    return false;
  }
  std::vector<std::u16string> Paths;
  size_t TableEnd = kQimHeaderSize;
  for (const QimInputFile &F : Files) {
    if (!GoodPath(F.Path) || F.Path.size() > 0xFFFF) {
      *Error = "a path the layout does not allow";
      return false;
    }
    Paths.push_back(F.Path);
    TableEnd += kEntryFixed + 2 * F.Path.size();
  }
  if (!PathsFormOneTree(Paths, Error))
    return false;
  std::vector<uint8_t> Bytes;
  Put(Bytes, QIM_CONTAINER_MAGIC, 4);
  Put(Bytes, Files.size(), 4);
  Put(Bytes, Flags, 4);
  const uint8_t *Uuid = (const uint8_t *)&VolumeUuid;
  Bytes.insert(Bytes.end(), Uuid, Uuid + sizeof VolumeUuid);
  uint64_t Offset = TableEnd;
  for (const QimInputFile &F : Files) {
    Put(Bytes, F.Path.size(), 2);
    for (char16_t Ch : F.Path)
      Put(Bytes, Ch, 2);
    Put(Bytes, Offset, 8);
    Put(Bytes, F.Bytes.size(), 8);
    Put(Bytes, F.BootOrder, 4);
    Offset += F.Bytes.size();
  }
  for (const QimInputFile &F : Files)
    Bytes.insert(Bytes.end(), F.Bytes.begin(), F.Bytes.end());
  *Out = std::move(Bytes);
  return true;
}

std::vector<const QimFile *> QimBootFiles(const QimContainer &Container) {
  std::vector<const QimFile *> Boot;
  for (const QimFile &F : Container.Files)
    if (F.BootOrder != 0)
      Boot.push_back(&F);
  std::stable_sort(Boot.begin(), Boot.end(),
                   [](const QimFile *A, const QimFile *B) { return A->BootOrder < B->BootOrder; });
  return Boot;
}

} // namespace host
