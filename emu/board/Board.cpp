// Board files: the lines, the value syntax and the checks of the board as
// a whole. The keys are in one table per area (the *Keys.cpp files).
#include "emu/board/Board.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "emu/board/KeyTable.h"
#include "emu/machine/HostFile.h"
#include "tools/common/Text.h"

namespace emu {

namespace {

using board::KeyRow;
using board::Quote;
using board::Trim;

const KeyRow *FindKey(const std::string &Name) {
  for (const KeyRow *K : board::AllKeys())
    if (Name == K->Key.Name())
      return K;
  return nullptr;
}

// The origin of a repeatable key's next item: its index in the key's list,
// where the board keeps one (messages about an item find it by that
// index), else the count of the key's items given so far.
std::string ItemName(const Board &B, const KeyRow &K) {
  std::string Prefix = std::string(K.Key.Name()) + "#";
  size_t Count =
      K.Items != nullptr
          ? K.Items(B)
          : (size_t)std::count_if(B.Origins.begin(), B.Origins.end(),
                                  [&](const auto &O) { return O.first.rfind(Prefix, 0) == 0; });
  return K.Key.Item(Count);
}

size_t EditDistance(const std::string &A, const std::string &B) {
  std::vector<size_t> Row(B.size() + 1);
  for (size_t J = 0; J <= B.size(); ++J)
    Row[J] = J;
  for (size_t I = 1; I <= A.size(); ++I) {
    size_t Diagonal = Row[0];
    Row[0] = I;
    for (size_t J = 1; J <= B.size(); ++J) {
      size_t Above = Row[J];
      bool Same = tolower((unsigned char)A[I - 1]) == tolower((unsigned char)B[J - 1]);
      Row[J] = std::min({Row[J] + 1, Row[J - 1] + 1, Diagonal + (Same ? 0 : 1)});
      Diagonal = Above;
    }
  }
  return Row[B.size()];
}

std::string UnknownKey(const std::string &Name) {
  std::string Message = "unknown key " + Quote(Name);
  const KeyRow *Best = nullptr;
  size_t BestDistance = 3; // suggest only near misses
  for (const KeyRow *K : board::AllKeys()) {
    // The lengths alone bound the distance from below: a long unknown name
    // (a whole line, say) is not compared letter by letter with every key.
    size_t Length = K->Key.Name().size();
    if ((Name.size() > Length ? Name.size() - Length : Length - Name.size()) >= BestDistance)
      continue;
    size_t D = EditDistance(Name, std::string(K->Key.Name()));
    if (D < BestDistance)
      Best = K, BestDistance = D;
  }
  if (Best != nullptr)
    Message += " (did you mean '" + std::string(Best->Key.Name()) + "'?)";
  return Message;
}

// The RAM range as a whole, once both values are known.
bool CheckRamRange(const Board &B, std::string *Why) {
  if (B.RamBase % kBoardPageSize != 0 || B.RamSize % kBoardPageSize != 0) {
    *Why = "RamBase and RamSize must be multiples of 4 KiB";
    return false;
  }
  if (B.RamSize > kRamLimit - B.RamBase) {
    char Message[160];
    snprintf(Message, sizeof Message,
             "RAM %#llx-%#llx runs past %#llx, where the MMIO windows begin",
             (unsigned long long)B.RamBase, (unsigned long long)(B.RamBase + B.RamSize - 1),
             (unsigned long long)kRamLimit);
    *Why = Message;
    return false;
  }
  return true;
}

// The PCI window: clear of RAM, below the PCIe configuration space.
bool CheckPciWindow(const Board &B, std::string *Why) {
  uint64_t RamEnd = B.RamBase + B.RamSize;
  if (B.PciMmioSize > kPciExpressBase - B.PciMmioBase ||
      (B.PciMmioBase < RamEnd && B.RamBase < B.PciMmioBase + B.PciMmioSize)) {
    char Message[160];
    snprintf(Message, sizeof Message,
             "the PCI window %#llx+%#llx must lie clear of RAM and below %#llx",
             (unsigned long long)B.PciMmioBase, (unsigned long long)B.PciMmioSize,
             (unsigned long long)kPciExpressBase);
    *Why = Message;
    return false;
  }
  return true;
}

// ---- Lines ---------------------------------------------------------------------

// ---- Lines ---------------------------------------------------------------------

// Index of the first C in Text at or after From that no backslash escapes.
size_t FindUnescaped(const std::string &Text, char C, size_t From) {
  for (size_t I = From; I < Text.size(); ++I) {
    if (Text[I] == '\\')
      ++I;
    else if (Text[I] == C)
      return I;
  }
  return std::string::npos;
}

bool Unescape(const std::string &Text, std::string *Value, std::string *Why) {
  std::string Out;
  for (size_t I = 0; I < Text.size(); ++I) {
    if (Text[I] != '\\') {
      Out.push_back(Text[I]);
      continue;
    }
    if (++I == Text.size()) {
      *Why = "a backslash ends the value";
      return false;
    }
    switch (Text[I]) {
    case 'n':
      Out.push_back('\n');
      break;
    case 't':
      Out.push_back('\t');
      break;
    case 'r':
      Out.push_back('\r');
      break;
    case '\\':
      Out.push_back('\\');
      break;
    case '"':
      Out.push_back('"');
      break;
    case '#':
      Out.push_back('#');
      break;
    case 'x': {
      // Both digits are looked at only when they are there.
      int High = I + 1 < Text.size() ? host::HexDigitValue(Text[I + 1]) : -1;
      int Low = I + 2 < Text.size() ? host::HexDigitValue(Text[I + 2]) : -1;
      if (High < 0 || Low < 0) {
        *Why = "\\x needs two hex digits";
        return false;
      }
      Out.push_back((char)(High << 4 | Low));
      I += 2;
      break;
    }
    default:
      *Why = "unknown escape '\\" + host::Printable(Text.substr(I, 1)) + "'";
      return false;
    }
  }
  *Value = std::move(Out);
  return true;
}

// Reads a value: a quoted string followed by nothing but a comment, or a
// bare value up to a comment. Both take escapes.
bool ParseValue(std::string_view Raw, std::string *Value, std::string *Why) {
  std::string Text = Trim(Raw);
  if (!Text.empty() && Text[0] == '"') {
    size_t Close = FindUnescaped(Text, '"', 1);
    if (Close == std::string::npos) {
      *Why = "the quoted string is not closed";
      return false;
    }
    std::string Rest = Trim(std::string_view(Text).substr(Close + 1));
    if (!Rest.empty() && Rest[0] != '#') {
      *Why = "text after the closing quote: '" + host::Printable(Rest) + "'";
      return false;
    }
    return Unescape(Text.substr(1, Close - 1), Value, Why);
  }
  size_t Comment = FindUnescaped(Text, '#', 0);
  std::string Bare = Trim(std::string_view(Text).substr(0, Comment));
  if (Bare.empty()) {
    *Why = "the value is missing";
    return false;
  }
  return Unescape(Bare, Value, Why);
}

// A UTF-8 byte-order mark, which some editors put at the start of a file.
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// Paths given in a board file are relative to Folder (when there is one).
bool ParseBoardIn(std::string_view Text, const std::string &Name,
                  const std::filesystem::path &Folder, Board *Out, std::string *Error) {
  Board B = *Out;
  std::map<std::string_view, int> Seen; // key -> line it was first given on
  auto LineOf = [&](BoardKey Key) {
    auto It = Seen.find(Key.Name());
    return It != Seen.end() ? It->second : 0;
  };
  int RamLine = 0;
  size_t FirstNewVolume = B.FirmwareVolumes.size(); // this file's volumes start here
  auto Fail = [&](int Line, const std::string &Message) {
    *Error = host::Printable(Name) + ":" + std::to_string(Line) + ": " + Message;
    return false;
  };
  if (Text.substr(0, kByteOrderMark.size()) == kByteOrderMark)
    Text.remove_prefix(kByteOrderMark.size());
  int LineNumber = 0;
  for (size_t Pos = 0; Pos <= Text.size();) {
    size_t End = Text.find('\n', Pos);
    if (End == std::string_view::npos)
      End = Text.size();
    std::string_view Raw = Text.substr(Pos, End - Pos);
    Pos = End + 1;
    ++LineNumber;
    // Lines may end in CR LF; any other control byte, and any byte that is
    // not UTF-8, means this is no board file.
    if (!Raw.empty() && Raw.back() == '\r')
      Raw.remove_suffix(1);
    if (size_t Bad = host::FindBadByte(Raw); Bad != Raw.size())
      return Fail(LineNumber, "byte " + host::Printable(Raw.substr(Bad, 1)) + " at column " +
                                  std::to_string(Bad + 1) +
                                  " is not text (a board file is UTF-8 text)");
    std::string Line = Trim(Raw);
    if (Line.empty() || Line[0] == '#')
      continue;
    size_t Equals = Line.find('=');
    if (Equals == std::string::npos)
      return Fail(LineNumber, "expected 'key = value', found " + Quote(Line));
    std::string KeyName = Trim(std::string_view(Line).substr(0, Equals));
    if (KeyName.empty())
      return Fail(LineNumber, "a key is missing before '='");
    const KeyRow *K = FindKey(KeyName);
    if (K == nullptr)
      return Fail(LineNumber, UnknownKey(KeyName));
    if (!K->Repeatable) {
      auto [It, New] = Seen.emplace(K->Key.Name(), LineNumber);
      if (!New)
        return Fail(LineNumber, "'" + KeyName + "' is given twice (first on line " +
                                    std::to_string(It->second) + ")");
    }
    std::string Value, Why;
    std::string Origin = host::Printable(Name) + ":" + std::to_string(LineNumber);
    std::string Slot = K->Repeatable ? ItemName(B, *K) : KeyName;
    if (!ParseValue(std::string_view(Line).substr(Equals + 1), &Value, &Why) ||
        !K->Set(B, Value, &Why))
      return Fail(LineNumber, KeyName + ": " + Why);
    B.Origins[Slot] = Origin;
    if (K->Is(kKeyRamBase) || K->Is(kKeyRamSize))
      RamLine = LineNumber;
    // `none` dropped the volumes of the layers below: every one left is
    // this file's.
    if (K->Is(kKeyFirmwareVolumes) && B.FirmwareVolumes.empty())
      FirstNewVolume = 0;
  }
  // The error names the later of the two lines.
  if (std::string Why; !CheckRamRange(B, &Why))
    return Fail(RamLine, Why);
  // The PCI window's error names the latest line of the three.
  if (std::string Why; !CheckPciWindow(B, &Why))
    return Fail(std::max({LineOf(kKeyPciMmioBase), LineOf(kKeyPciMmioSize), RamLine}), Why);
  auto Resolve = [&](std::string &Path) {
    if (!Folder.empty() && !Path.empty() && std::filesystem::path(Path).is_relative())
      Path = (Folder / Path).string();
  };
  if (LineOf(kKeyFlashImage) != 0)
    Resolve(B.FlashImage);
  if (LineOf(kKeyVariableStore) != 0)
    Resolve(B.VariableStore);
  for (size_t I = 0; I < B.TrustedKeys.size(); ++I) {
    if (LineOf(kKeyTrustedKeys[I]) != 0)
      Resolve(B.TrustedKeys[I]);
  }
  if (LineOf(kKeyFileSystemFolder) != 0)
    Resolve(B.FileSystemFolder);
  if (LineOf(kKeyRecoveryFolder) != 0)
    Resolve(B.RecoveryFolder);
  for (size_t I = FirstNewVolume; I < B.FirmwareVolumes.size(); ++I)
    Resolve(B.FirmwareVolumes[I]);
  for (size_t I = Out->PlatformData.size(); I < B.PlatformData.size(); ++I)
    Resolve(B.PlatformData[I].second);
  for (size_t I = Out->AcpiTables.size(); I < B.AcpiTables.size(); ++I)
    Resolve(B.AcpiTables[I]);
  *Out = std::move(B);
  return true;
}

} // namespace

const std::vector<const board::KeyRow *> &board::AllKeys() {
  static const std::vector<const KeyRow *> kKeys = [] {
    std::vector<const KeyRow *> All;
    for (const std::vector<KeyRow> *Area : {&MachineKeys(), &Com1AndTimeKeys(), &NetworkKeys(),
                                            &ChipsetKeys(), &PlatformKeys(), &RecoveryKeys()})
      for (const KeyRow &K : *Area)
        All.push_back(&K);
    return All;
  }();
  return kKeys;
}

std::string Board::OriginOf(BoardKey Key) const {
  auto It = Origins.find(std::string(Key.Name()));
  return It != Origins.end() ? It->second : "default board";
}

std::string Board::OriginOf(BoardKey Key, size_t Item) const {
  auto It = Origins.find(Key.Item(Item));
  return It != Origins.end() ? It->second : "default board";
}

uint64_t HandOffAreaSize(uint64_t VolumeBytes) {
  // HOBs and the earlier phase's allocations, the stack, the volumes; whole MiB.
  constexpr uint64_t kFixedBytes = 16ULL << 20;
  constexpr uint64_t kMiB = 1ULL << 20;
  uint64_t Area = kFixedBytes + kStackPages * kBoardPageSize + VolumeBytes;
  return (Area + kMiB - 1) & ~(kMiB - 1);
}

uint64_t MaxVolumeBytes(uint64_t RamSize) {
  // The area is made of whole MiB, so the room is what half of RAM leaves
  // in whole MiB once the rest of the area is taken.
  constexpr uint64_t kMiB = 1ULL << 20;
  uint64_t Half = RamSize / 2 / kMiB * kMiB;
  uint64_t Rest = HandOffAreaSize(0);
  return Half > Rest ? Half - Rest : 0;
}

bool ParseBoard(std::string_view Text, const std::string &Name, Board *Out, std::string *Error) {
  return ParseBoardIn(Text, Name, {}, Out, Error);
}

bool LoadBoardFile(const std::string &Path, Board *Out, std::string *Error,
                   const std::string &Origin) {
  static const InputFileRule kRule = {"board file", kBoardFileMaxBytes, true};
  std::vector<uint8_t> Bytes;
  std::string Why;
  if (!ReadInputFile(Path, kRule, &Bytes, &Why)) {
    *Error = Origin + ": " + Why;
    return false;
  }
  std::string_view Text((const char *)Bytes.data(), Bytes.size());
  return ParseBoardIn(Text, Path, std::filesystem::path(Path).parent_path(), Out, Error);
}

bool ApplyBoardKey(Board *Out, const std::string &KeyName, const std::string &Value,
                   const std::string &Origin, std::string *Error) {
  const KeyRow *K = FindKey(KeyName);
  if (K == nullptr) {
    *Error = Origin + ": " + UnknownKey(KeyName);
    return false;
  }
  Board B = *Out;
  std::string Slot = K->Repeatable ? ItemName(B, *K) : KeyName;
  std::string Why;
  if (!K->Set(B, Value, &Why) || !CheckRamRange(B, &Why) || !CheckPciWindow(B, &Why)) {
    *Error = Origin + ": " + Why;
    return false;
  }
  B.Origins[Slot] = Origin;
  *Out = std::move(B);
  return true;
}

} // namespace emu
