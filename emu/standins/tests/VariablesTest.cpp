// The variable services and their store file, and the monotonic counter
// whose high half the file keeps.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "emu/standins/tests/StandInTestSupport.h"
#include "lib/support/Crc32.h"
#include "tests/support/TempFolder.h"

namespace emu::standins {
namespace {

using namespace emu::standins::test;

// Two vendor GUIDs. The same name under each of them is a separate variable.
constexpr EFI_GUID kVendor = {
    0x1b2c3d4e, 0x5f60, 0x4172, {0x83, 0x94, 0xa5, 0xb6, 0xc7, 0xd8, 0xe9, 0xfa}};
constexpr EFI_GUID kOtherVendor = {0x99, 0x88, 0x77, {1, 2, 3, 4, 5, 6, 7, 8}};

constexpr uint32_t NV = EFI_VARIABLE_NON_VOLATILE;
constexpr uint32_t BS = EFI_VARIABLE_BOOTSERVICE_ACCESS;
constexpr uint32_t RT = EFI_VARIABLE_RUNTIME_ACCESS;
constexpr uint32_t APPEND = EFI_VARIABLE_APPEND_WRITE;

using Bytes = std::vector<uint8_t>;

// A file that cannot be opened reads as an empty vector.
std::vector<uint8_t> ReadFile(const std::string &Path) {
  std::ifstream F(Path, std::ios::binary);
  return {std::istreambuf_iterator<char>(F), std::istreambuf_iterator<char>()};
}

void WriteFile(const std::string &Path, const std::vector<uint8_t> &Data) {
  std::ofstream F(Path, std::ios::binary | std::ios::trunc);
  F.write((const char *)Data.data(), (std::streamsize)Data.size());
}

bool Exists(const std::string &Path) {
  return access(Path.c_str(), F_OK) == 0;
}

// SetUp powers the board on once per test. Boot can be called again with the same path to act as a
// next boot that reads back what the earlier one saved.
class VariableTest : public ::testing::Test {
protected:
  void SetUp() override { PowerOn(); }
  // A boot of the board: the store as the file has it, the slots filled.
  void Boot(const std::string &StorePath) {
    // Boot must come before Set, Get or Walk, because StartVariableServices is what fills Rt's
    // function slots.
    ConfigureVariableStore(StorePath);
    StartVariableServices(&Rt);
  }
  EFI_STATUS Set(const char16_t *Name, uint32_t Attributes, const Bytes &Data,
                 const EFI_GUID &Guid = kVendor) {
    // Empty data is passed as a null pointer with size 0, the form a delete by size 0 takes.
    return Rt.SetVariable(Name, &Guid, Attributes, Data.size(),
                          Data.empty() ? nullptr : Data.data());
  }
  // The variable's data and attributes; Found is FALSE when it is absent.
  struct Got {
    bool Found = false;
    Bytes Data;
    uint32_t Attributes = 0;
  };
  Got Get(const char16_t *Name, const EFI_GUID &Guid = kVendor) {
    Got G;
    // The buffer must hold the largest variable. Any status other than success or EFI_NOT_FOUND
    // fails the test.
    uint8_t Buffer[0x9000];
    UINTN Size = sizeof Buffer;
    EFI_STATUS Status = Rt.GetVariable(Name, &Guid, &G.Attributes, &Size, Buffer);
    if (Status == EFI_SUCCESS) {
      G.Found = true;
      G.Data.assign(Buffer, Buffer + Size);
    } else {
      EXPECT_EQ(Status, EFI_NOT_FOUND);
    }
    return G;
  }
  // The walk of GetNextVariableName, as names.
  std::vector<std::u16string> Walk() {
    // The walk starts from the empty name and feeds each name and GUID returned back in. Size is
    // reset to the whole buffer on each call, because GetNextVariableName overwrites it.
    std::vector<std::u16string> Names;
    char16_t Name[256] = u"";
    EFI_GUID Guid{};
    for (;;) {
      UINTN Size = sizeof Name;
      EFI_STATUS Status = Rt.GetNextVariableName(&Size, Name, &Guid);
      if (Status == EFI_NOT_FOUND)
        return Names;
      EXPECT_EQ(Status, EFI_SUCCESS);
      if (Status != EFI_SUCCESS)
        return Names;
      Names.push_back(Name);
    }
  }

  fwtest::TempFolder Scratch{"standin-vars"};
  // Path names a file in the temporary folder that no test has created yet. Dir gives a parent for
  // a missing subfolder and for a link target.
  std::string Dir = Scratch.Folder(), Path = Scratch.Path("vars.bin");
  EFI_RUNTIME_SERVICES Rt{};
};

TEST_F(VariableTest, SetVariableSemantics) {
  Boot("");
  struct Case {
    const char *What;
    const char16_t *Name;
    uint32_t Attributes;
    Bytes Data;
    EFI_STATUS Expected;
    bool FoundAfter;
    Bytes DataAfter;
    uint32_t AttributesAfter;
  };
  // kMaxVariableSize counts the name's bytes as well as the data. u"Big" is 8 bytes with its
  // terminator, so Max is the largest data that name can carry.
  const Bytes Max(kMaxVariableSize - sizeof(u"Big"), 0xAB);
  // The cases share one store and run in order, so each starts from the state the one before left.
  // An append or a refused change keeps the first attributes, BS. A create by append stores BS |
  // RT, without the append bit. Attributes 0 delete whatever data comes with them. A delete by
  // size 0 needs the variable's own attributes, or it is refused or finds nothing.
  const Case Cases[] = {
      {"create", u"A", BS, {1, 2}, EFI_SUCCESS, true, {1, 2}, BS},
      {"overwrite", u"A", BS, {3}, EFI_SUCCESS, true, {3}, BS},
      {"other attributes", u"A", BS | RT, {9}, EFI_INVALID_PARAMETER, true, {3}, BS},
      {"append", u"A", BS | APPEND, {4, 5}, EFI_SUCCESS, true, {3, 4, 5}, BS},
      {"append nothing", u"A", BS | APPEND, {}, EFI_SUCCESS, true, {3, 4, 5}, BS},
      {"delete, other attributes", u"A", NV | BS, {}, EFI_INVALID_PARAMETER, true, {3, 4, 5}, BS},
      {"delete by attributes 0", u"A", 0, {7}, EFI_SUCCESS, false, {}, 0},
      {"delete again", u"A", 0, {}, EFI_NOT_FOUND, false, {}, 0},
      {"delete by size 0", u"A", BS, {}, EFI_NOT_FOUND, false, {}, 0},
      {"append creates", u"A", BS | RT | APPEND, {6}, EFI_SUCCESS, true, {6}, BS | RT},
      {"delete by size 0, same attributes", u"A", BS | RT, {}, EFI_SUCCESS, false, {}, 0},
      {"runtime without boot", u"B", RT, {1}, EFI_INVALID_PARAMETER, false, {}, 0},
      {"non-volatile only", u"B", NV, {1}, EFI_INVALID_PARAMETER, false, {}, 0},
      {"append only", u"B", APPEND, {1}, EFI_INVALID_PARAMETER, false, {}, 0},
      {"unknown bit", u"B", BS | 0x100, {1}, EFI_INVALID_PARAMETER, false, {}, 0},
      {"authenticated",
       u"B",
       NV | BS | EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS,
       {1},
       EFI_UNSUPPORTED,
       false,
       {},
       0},
      {"hardware error record",
       u"B",
       NV | BS | RT | EFI_VARIABLE_HARDWARE_ERROR_RECORD,
       {1},
       EFI_UNSUPPORTED,
       false,
       {},
       0},
      {"empty name", u"", BS, {1}, EFI_INVALID_PARAMETER, false, {}, 0},
      {"largest", u"Big", BS, Max, EFI_SUCCESS, true, Max, BS},
      {"append past the largest", u"Big", BS | APPEND, {1}, EFI_INVALID_PARAMETER, true, Max, BS},
  };
  for (const Case &C : Cases) {
    EXPECT_EQ(Set(C.Name, C.Attributes, C.Data), C.Expected) << C.What;
    Got G = Get(C.Name);
    EXPECT_EQ(G.Found, C.FoundAfter) << C.What;
    EXPECT_EQ(G.Data, C.DataAfter) << C.What;
    EXPECT_EQ(G.Attributes, C.AttributesAfter) << C.What;
  }
  // One byte more than the largest, and data without a buffer.
  Bytes TooBig(Max.size() + 1);
  EXPECT_EQ(Set(u"Big2", BS, TooBig), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Rt.SetVariable(u"C", &kVendor, BS, 4, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Rt.SetVariable(nullptr, &kVendor, BS, 1, "x"), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Rt.SetVariable(u"C", nullptr, BS, 1, "x"), EFI_INVALID_PARAMETER);
  // The same name under another vendor is another variable.
  EXPECT_EQ(Set(u"Big", BS, {5}, kOtherVendor), EFI_SUCCESS);
  EXPECT_EQ(Get(u"Big").Data, Max);
}

TEST_F(VariableTest, GetVariableSizesAndErrors) {
  Boot("");
  ASSERT_EQ(Set(u"Data", NV | BS | RT, {1, 2, 3, 4}), EFI_SUCCESS);
  uint8_t Buffer[8] = {};
  UINT32 Attributes = 0;
  UINTN Size = 3;
  // When the buffer is too small, the size needed comes back and the attributes are still
  // reported, but no data is copied.
  EXPECT_EQ(Rt.GetVariable(u"Data", &kVendor, &Attributes, &Size, Buffer), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(Size, 4u);
  EXPECT_EQ(Attributes, NV | BS | RT);
  EXPECT_EQ(Buffer[0], 0); // nothing copied
  Size = 0;
  EXPECT_EQ(Rt.GetVariable(u"Data", &kVendor, nullptr, &Size, nullptr), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(Size, 4u);
  Size = 8;
  // A nonzero size with a null buffer is refused and Size is left as it was. Size 0 with a null
  // buffer only asks for the size.
  EXPECT_EQ(Rt.GetVariable(u"Data", &kVendor, nullptr, &Size, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Size, 8u);
  EXPECT_EQ(Rt.GetVariable(u"Data", &kVendor, nullptr, &Size, Buffer), EFI_SUCCESS);
  EXPECT_EQ(Size, 4u);
  EXPECT_EQ(Bytes(Buffer, Buffer + 4), (Bytes{1, 2, 3, 4}));

  EXPECT_EQ(Rt.GetVariable(u"Data", &kOtherVendor, nullptr, &Size, Buffer), EFI_NOT_FOUND);
  // Names are matched case by case, so "data" does not find "Data".
  EXPECT_EQ(Rt.GetVariable(u"data", &kVendor, nullptr, &Size, Buffer), EFI_NOT_FOUND);
  EXPECT_EQ(Rt.GetVariable(u"", &kVendor, nullptr, &Size, Buffer), EFI_NOT_FOUND);
  EXPECT_EQ(Rt.GetVariable(nullptr, &kVendor, nullptr, &Size, Buffer), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Rt.GetVariable(u"Data", nullptr, nullptr, &Size, Buffer), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Rt.GetVariable(u"Data", &kVendor, nullptr, nullptr, Buffer), EFI_INVALID_PARAMETER);
}

TEST_F(VariableTest, GetNextVariableNameWalk) {
  Boot("");
  char16_t Name[64] = u"";
  EFI_GUID Guid{};
  UINTN Size = sizeof Name;
  EXPECT_EQ(Rt.GetNextVariableName(&Size, Name, &Guid), EFI_NOT_FOUND); // empty store

  ASSERT_EQ(Set(u"First", BS, {1}), EFI_SUCCESS);
  ASSERT_EQ(Set(u"Second", NV | BS, {2}, kOtherVendor), EFI_SUCCESS);
  ASSERT_EQ(Set(u"First", BS, {3}, kOtherVendor), EFI_SUCCESS);
  // The walk gives variables in the order they were created, the same name once for each vendor.
  EXPECT_EQ(Walk(), (std::vector<std::u16string>{u"First", u"Second", u"First"}));

  // Too small a buffer (holding the name given, not the next): the size
  // needed, and the caller's name untouched so that the walk goes on.
  memcpy(Name, u"First", sizeof u"First");
  Guid = kVendor;
  Size = sizeof u"First";
  EXPECT_EQ(Rt.GetNextVariableName(&Size, Name, &Guid), EFI_BUFFER_TOO_SMALL);
  // sizeof u"Second" is 14 bytes, the size needed for the next name, not the current one.
  EXPECT_EQ(Size, sizeof u"Second");
  EXPECT_EQ(std::u16string(Name), u"First");
  Size = sizeof u"Second";
  EXPECT_EQ(Rt.GetNextVariableName(&Size, Name, &Guid), EFI_SUCCESS);
  EXPECT_EQ(std::u16string(Name), u"Second");
  EXPECT_EQ(memcmp(&Guid, &kOtherVendor, sizeof Guid), 0);

  struct Case {
    const char *What;
    const char16_t *Name;
    const EFI_GUID *Guid;
    UINTN Size;
    EFI_STATUS Expected;
  };
  // A size of 6 bytes covers only three characters of "First" and no terminator. "First" under
  // kOtherVendor was created last, so asking past it gives EFI_NOT_FOUND.
  const Case Cases[] = {
      {"no such name", u"Third", &kVendor, 64, EFI_INVALID_PARAMETER},
      {"name under another vendor", u"Second", &kVendor, 64, EFI_INVALID_PARAMETER},
      {"no terminator within the size", u"First", &kVendor, 6, EFI_INVALID_PARAMETER},
      {"the last one", u"First", &kOtherVendor, 64, EFI_NOT_FOUND},
  };
  for (const Case &C : Cases) {
    char16_t Buffer[32] = {};
    memcpy(Buffer, C.Name, (std::char_traits<char16_t>::length(C.Name) + 1) * 2);
    EFI_GUID G = *C.Guid;
    UINTN S = C.Size;
    EXPECT_EQ(Rt.GetNextVariableName(&S, Buffer, &G), C.Expected) << C.What;
  }
  EXPECT_EQ(Rt.GetNextVariableName(nullptr, Name, &Guid), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Rt.GetNextVariableName(&Size, nullptr, &Guid), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Rt.GetNextVariableName(&Size, Name, nullptr), EFI_INVALID_PARAMETER);
}

TEST_F(VariableTest, QueryVariableInfoAndAFullStore) {
  Boot("");
  UINT64 Max = 0, Remaining = 0, MaxVariable = 0;
  ASSERT_EQ(Rt.QueryVariableInfo(BS, &Max, &Remaining, &MaxVariable), EFI_SUCCESS);
  // BS alone reports the volatile pool. The NV query below reports the non-volatile pool.
  EXPECT_EQ(Max, kVolatileStorageSize);
  EXPECT_EQ(Remaining, kVolatileStorageSize);
  EXPECT_EQ(MaxVariable, kMaxVariableSize);
  ASSERT_EQ(Set(u"Nv", NV | BS, Bytes(100)), EFI_SUCCESS);
  ASSERT_EQ(Rt.QueryVariableInfo(NV | BS | RT, &Max, &Remaining, &MaxVariable), EFI_SUCCESS);
  EXPECT_EQ(Max, kNvStorageSize);
  // One NV variable takes kVariableOverhead, plus 6 bytes for u"Nv", plus 100 bytes of data.
  EXPECT_EQ(Remaining, kNvStorageSize - (kVariableOverhead + sizeof(u"Nv") + 100));

  // Volatile storage fills with largest variables; a delete makes room.
  const Bytes Large(kMaxVariableSize - sizeof(u"V0"));
  char16_t Name[] = u"V0";
  EFI_STATUS Status = EFI_SUCCESS;
  int Stored = 0;
  // Names go V0, V1 and on, one character per try. Each variable uses kMaxVariableSize +
  // kVariableOverhead of the volatile pool, so Stored ends at how many whole ones fit, and Name
  // keeps the refused name.
  for (; Stored < 100; ++Stored) {
    Name[1] = (char16_t)(u'0' + Stored);
    Status = Set(Name, BS, Large);
    if (Status != EFI_SUCCESS)
      break;
  }
  EXPECT_EQ(Status, EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(Stored, (int)(kVolatileStorageSize / (kMaxVariableSize + kVariableOverhead)));
  EXPECT_FALSE(Get(Name).Found);
  // Deleting V0 frees one slot, and the name refused before now fits.
  ASSERT_EQ(Set(u"V0", 0, {}), EFI_SUCCESS);
  EXPECT_EQ(Set(Name, BS, Large), EFI_SUCCESS);

  const struct {
    uint32_t Attributes;
    EFI_STATUS Expected;
  } Refused[] = {
      {0, EFI_INVALID_PARAMETER},
      {RT, EFI_INVALID_PARAMETER},
      {BS | APPEND, EFI_INVALID_PARAMETER},
      {BS | 0x100, EFI_INVALID_PARAMETER},
      {NV | BS | RT | EFI_VARIABLE_HARDWARE_ERROR_RECORD, EFI_UNSUPPORTED},
  };
  // No attributes, RT without BS, an append bit and an unknown bit are refused as invalid. The
  // hardware error record is refused as unsupported.
  for (const auto &R : Refused) {
    EXPECT_EQ(Rt.QueryVariableInfo(R.Attributes, &Max, &Remaining, &MaxVariable), R.Expected)
        << R.Attributes;
  }
  EXPECT_EQ(Rt.QueryVariableInfo(BS, nullptr, &Remaining, &MaxVariable), EFI_INVALID_PARAMETER);
}

TEST_F(VariableTest, AfterExitBootServicesOnlyRuntimeVariablesAreSeen) {
  Boot("");
  ASSERT_EQ(Set(u"Boot", BS, {1}), EFI_SUCCESS);
  ASSERT_EQ(Set(u"Volatile", BS | RT, {2}), EFI_SUCCESS);
  ASSERT_EQ(Set(u"Kept", NV | BS | RT, {3}), EFI_SUCCESS);
  // After this, only RT variables are visible. An RT volatile variable can be neither changed nor
  // deleted, a new one is refused, and only an NV | BS | RT variable may still be rewritten.
  StandIns().Runtime.Protocol.AtRuntime = TRUE; // as ExitBootServices leaves it

  EXPECT_FALSE(Get(u"Boot").Found);
  EXPECT_TRUE(Get(u"Volatile").Found);
  EXPECT_EQ(Walk(), (std::vector<std::u16string>{u"Volatile", u"Kept"}));
  EXPECT_EQ(Set(u"Boot", 0, {}), EFI_NOT_FOUND);
  EXPECT_EQ(Set(u"Volatile", BS | RT, {9}), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Set(u"Volatile", 0, {}), EFI_WRITE_PROTECTED);
  EXPECT_EQ(Set(u"New", BS | RT, {1}), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Set(u"Kept", NV | BS | RT, {4}), EFI_SUCCESS);
  EXPECT_EQ(Get(u"Kept").Data, Bytes{4});
  UINT64 A, B, C;
  // Querying BS alone at runtime is refused, while NV | BS | RT is still answered.
  EXPECT_EQ(Rt.QueryVariableInfo(BS, &A, &B, &C), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Rt.QueryVariableInfo(NV | BS | RT, &A, &B, &C), EFI_SUCCESS);
}

TEST_F(VariableTest, NonVolatileVariablesLiveOnInTheBoardsFile) {
  Boot(Path);
  EXPECT_FALSE(Exists(Path)); // nothing written before the first change
  ASSERT_EQ(Set(u"Order", NV | BS | RT, {1, 0, 2, 0}), EFI_SUCCESS);
  ASSERT_EQ(Set(u"Gone", NV | BS, {7}), EFI_SUCCESS);
  ASSERT_EQ(Set(u"Lang", NV | BS, {'e', 'n'}, kOtherVendor), EFI_SUCCESS);
  ASSERT_EQ(Set(u"Scratch", BS, {5}), EFI_SUCCESS);
  ASSERT_EQ(Set(u"Gone", 0, {}), EFI_SUCCESS);
  ASSERT_EQ(Set(u"Order", NV | BS | RT | APPEND, {3, 0}), EFI_SUCCESS);
  EXPECT_TRUE(Exists(Path));
  // The five NV changes here are Order, Gone, Lang, the delete of Gone and the append to Order.
  // Each writes the file once, and Scratch, being volatile, writes nothing.
  EXPECT_EQ(StandIns().Variables.Saves, 5u); // the volatile one wrote nothing

  Boot(Path); // the next boot
  // Gone was deleted and Scratch was volatile, so neither survives the boot. The appended bytes of
  // Order are kept in the file.
  EXPECT_EQ(Walk(), (std::vector<std::u16string>{u"Order", u"Lang"}));
  Got Order = Get(u"Order");
  EXPECT_EQ(Order.Data, (Bytes{1, 0, 2, 0, 3, 0}));
  EXPECT_EQ(Order.Attributes, NV | BS | RT);
  EXPECT_EQ(Get(u"Lang", kOtherVendor).Data, (Bytes{'e', 'n'}));
  EXPECT_FALSE(Get(u"Scratch").Found);
  EXPECT_TRUE(StandIns().Variables.Problems.empty());
}

TEST_F(VariableTest, AStoreThatCannotBeWrittenRefusesTheChange) {
  // The parent folder does not exist, so saving fails. The NV change is refused with
  // EFI_DEVICE_ERROR and not kept in memory, while volatile changes still work.
  Boot(Dir + "/missing/vars.bin");
  EXPECT_EQ(Set(u"Nv", NV | BS, {1}), EFI_DEVICE_ERROR);
  EXPECT_FALSE(Get(u"Nv").Found);
  EXPECT_EQ(Set(u"Volatile", BS, {1}), EFI_SUCCESS);
  EXPECT_EQ(StandIns().Variables.Problems.size(), 1u);
}

// A valid file with two variables, as the store writes it.
std::vector<uint8_t> ValidFile() {
  VariableFileContents C;
  C.Variables.push_back({u"One", kVendor, NV | BS, {1}});
  C.Variables.push_back({u"Two", kVendor, NV | BS | RT, {2, 2}});
  // MonotonicHigh is kept in the file next to the variables.
  C.MonotonicHigh = 9;
  return SerializeVariableFile(C);
}

// Patches 32-bit fields and makes the file's CRC right again, so that the
// structure rules are what refuses it.
std::vector<uint8_t> Patched(std::initializer_list<std::pair<size_t, uint32_t>> Fields) {
  // The CRC field at offset 24 is zeroed before the CRC is taken over the whole file, then the
  // result is written into it.
  std::vector<uint8_t> F = ValidFile();
  for (auto [Offset, Value] : Fields)
    memcpy(F.data() + Offset, &Value, 4);
  uint32_t Zero = 0;
  memcpy(F.data() + 24, &Zero, 4);
  uint32_t Crc = CalculateCrc32(F.data(), F.size());
  memcpy(F.data() + 24, &Crc, 4);
  return F;
}

TEST(VariableFile, ParserRefusesEveryBrokenRule) {
  VariableFileContents Good;
  std::string Why;
  std::vector<uint8_t> F = ValidFile();
  ASSERT_TRUE(ParseVariableFile(F.data(), F.size(), &Good, &Why)) << Why;
  ASSERT_EQ(Good.Variables.size(), 2u);
  EXPECT_EQ(Good.Variables[1].Name, u"Two");
  EXPECT_EQ(Good.Variables[1].Data, (Bytes{2, 2}));
  EXPECT_EQ(Good.MonotonicHigh, 9u);

  // Offsets: header 0-31; first record 32 (size 32, attributes 36, name
  // size 40, data size 44, GUID 48, name "One" 64, data 72); second 73.
  VariableFileContents Two;
  // Twice holds the same name and GUID twice, which is otherwise a well-formed file.
  Two.Variables = {Good.Variables[0], Good.Variables[0]};
  std::vector<uint8_t> Twice = SerializeVariableFile(Two);
  struct Case {
    const char *What;
    std::vector<uint8_t> File;
  };
  // Unlike Patched, these three keep the old CRC. Byte 70 is part of the first record's name, and
  // byte 0 is part of the header.
  std::vector<uint8_t> Flipped = ValidFile();
  Flipped[70] ^= 1;
  std::vector<uint8_t> Renamed = ValidFile();
  Renamed[0] = 'X';
  std::vector<uint8_t> Longer = ValidFile();
  Longer.push_back(0);
  // Layouts follow the offsets noted above. In "name not terminated", offset 68 covers the name's
  // last character and its terminator, both set to non-zero. In "terminator inside the name", the
  // unit at 66 becomes zero.
  const Case Cases[] = {
      {"empty", {}},
      {"header cut short", std::vector<uint8_t>(F.begin(), F.begin() + 31)},
      {"magic", Renamed},
      {"one bit flipped", Flipped},
      {"a byte too many", Longer},
      {"a record cut off", std::vector<uint8_t>(F.begin(), F.end() - 1)},
      {"version 2", Patched({{8, 2}})},
      {"header size past the file", Patched({{12, 0x1000}})},
      {"header size too small", Patched({{12, 16}})},
      {"body size", Patched({{20, 10}})},
      {"one record more than there are", Patched({{16, 3}})},
      {"one record fewer: bytes left over", Patched({{16, 1}})},
      {"record size", Patched({{32, 33}})},
      {"record size huge", Patched({{32, 0xFFFFFFF0}})},
      {"name size odd", Patched({{40, 7}, {32, 40}})},
      {"name size wraps with the data size", Patched({{40, 0xFFFFFFFE}})},
      {"data size 0", Patched({{44, 0}, {32, 40}})},
      {"volatile", Patched({{36, BS}})},
      {"runtime without boot-service access", Patched({{36, NV | RT}})},
      {"authenticated", Patched({{36, NV | BS | 0x20}})},
      {"name not terminated", Patched({{68, 0x00410041}})},
      {"terminator inside the name", Patched({{64, 0x00000041}})},
      {"the same variable twice", Twice},
  };
  for (const Case &C : Cases) {
    // Out starts as Good's two variables, so a failed parse must leave it holding exactly those.
    VariableFileContents Out = Good;
    std::string Error;
    EXPECT_FALSE(ParseVariableFile(C.File.data(), C.File.size(), &Out, &Error)) << C.What;
    EXPECT_FALSE(Error.empty()) << C.What;
    EXPECT_EQ(Out.Variables.size(), 2u) << C.What << ": output touched";
  }
}

TEST_F(VariableTest, ACorruptStoreFileIsReportedIgnoredAndKeptAside) {
  std::vector<uint8_t> Corrupt = ValidFile();
  // Changing the last byte breaks only the CRC, so the problem reported names the CRC.
  Corrupt[Corrupt.size() - 1] ^= 0xFF;
  WriteFile(Path, Corrupt);
  Boot(Path);
  ASSERT_EQ(StandIns().Variables.Problems.size(), 1u);
  EXPECT_NE(StandIns().Variables.Problems[0].find("CRC"), std::string::npos);
  EXPECT_TRUE(Walk().empty());
  EXPECT_EQ(ReadFile(Path), Corrupt); // reading changes nothing

  // The first save sets the corrupt file aside as .corrupt with its bytes intact. The next boot
  // then reads only the new file.
  ASSERT_EQ(Set(u"Fresh", NV | BS, {1}), EFI_SUCCESS);
  EXPECT_EQ(ReadFile(Path + ".corrupt"), Corrupt);
  Boot(Path);
  EXPECT_EQ(Walk(), std::vector<std::u16string>{u"Fresh"});
  EXPECT_EQ(StandIns().Variables.Problems.size(), 1u);
}

// A store reached through a symbolic link is written through it: the link
// stays a link and its target holds the variables; a corrupt target is
// kept aside beside the target.
TEST_F(VariableTest, AStoreReachedThroughALinkIsWrittenThroughIt) {
  const std::string Target = Dir + "/target.bin";
  // The link's target is relative, so it resolves beside the link, in Dir.
  ASSERT_EQ(symlink("target.bin", Path.c_str()), 0);
  std::vector<uint8_t> Corrupt = ValidFile();
  Corrupt[Corrupt.size() - 1] ^= 0xFF;
  WriteFile(Target, Corrupt);
  Boot(Path);
  ASSERT_EQ(Set(u"Kept", NV | BS, {1}), EFI_SUCCESS);
  ASSERT_EQ(Set(u"More", NV | BS, {2}), EFI_SUCCESS);
  struct stat St;
  // lstat does not follow the link, so it shows that saving left Path a link.
  ASSERT_EQ(lstat(Path.c_str(), &St), 0);
  EXPECT_TRUE(S_ISLNK(St.st_mode)) << "the link became a file";
  EXPECT_EQ(ReadFile(Target + ".corrupt"), Corrupt);
  VariableFileContents C;
  std::vector<uint8_t> Stored = ReadFile(Target);
  std::string Error;
  EXPECT_TRUE(ParseVariableFile(Stored.data(), Stored.size(), &C, &Error)) << Error;
  EXPECT_EQ(C.Variables.size(), 2u);
  Boot(Path);
  EXPECT_EQ(Walk(), (std::vector<std::u16string>{u"Kept", u"More"}));
  // Removed by hand because they sit beside the link, not in place of it.
  remove(Target.c_str());
  remove((Target + ".corrupt").c_str());
}

TEST_F(VariableTest, MonotonicCountGoesOnAcrossBoots) {
  EFI_BOOT_SERVICES Bs{};
  Boot(Path);
  StartMonotonicCounter(&Bs, &Rt);
  UINT64 Count = 0;
  // A first boot: the high half goes from 0 to 1, the low half from 0.
  for (uint64_t Expected : {0x1'00000000ULL, 0x1'00000001ULL, 0x1'00000002ULL}) {
    ASSERT_EQ(Bs.GetNextMonotonicCount(&Count), EFI_SUCCESS);
    EXPECT_EQ(Count, Expected);
  }
  UINT32 High = 0;
  // Raising the high half to 2 does not reset the low half, so the next count is 0x2'00000003.
  ASSERT_EQ(Rt.GetNextHighMonotonicCount(&High), EFI_SUCCESS);
  EXPECT_EQ(High, 2u);
  ASSERT_EQ(Bs.GetNextMonotonicCount(&Count), EFI_SUCCESS);
  EXPECT_EQ(Count, 0x2'00000003ULL);
  // The low half wraps into the high half.
  StandIns().Monotonic.Low = UINT32_MAX;
  ASSERT_EQ(Bs.GetNextMonotonicCount(&Count), EFI_SUCCESS);
  EXPECT_EQ(Count, 0x2'FFFFFFFFULL);
  ASSERT_EQ(Bs.GetNextMonotonicCount(&Count), EFI_SUCCESS);
  EXPECT_EQ(Count, 0x3'00000000ULL);
  EXPECT_EQ(Bs.GetNextMonotonicCount(nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Rt.GetNextHighMonotonicCount(nullptr), EFI_INVALID_PARAMETER);

  // The next boot starts above everything this one handed out.
  StandIns().Monotonic = MonotonicStandIn{};
  Boot(Path);
  StartMonotonicCounter(&Bs, &Rt);
  ASSERT_EQ(Bs.GetNextMonotonicCount(&Count), EFI_SUCCESS);
  EXPECT_EQ(Count, 0x4'00000000ULL);

  // A worn-out counter reports a device error and never goes back.
  StandIns().Variables.MonotonicHigh = UINT32_MAX;
  EXPECT_EQ(Rt.GetNextHighMonotonicCount(&High), EFI_DEVICE_ERROR);
  StandIns().Monotonic.Low = UINT32_MAX;
  EXPECT_EQ(Bs.GetNextMonotonicCount(&Count), EFI_DEVICE_ERROR);
}

} // namespace
} // namespace emu::standins
