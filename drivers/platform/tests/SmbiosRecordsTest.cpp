// SMBIOS records: record sizes by the producer's version, the walk over the
// records the earlier phase hands over, the cache and processor records
// (string numbering, cache handles by socket and level, the sizes in the
// 0x1B-byte cache record) and HOBs too short for what they must hold.
#include <cstring>
#include <string>

#include "PlatformHobs.h"
#include "drivers/platform/SmbiosRecords.h"
#include "drivers/platform/tests/PlatformTestSupport.h"
#include "emu/prephase/BoardHobs.h"
#include "emu/standins/SmbiosStandIn.h"
#include "uefi/Guids.h"

namespace platformtest {
namespace {

using emu::SmbiosRecord;
using emu::standins::SmbiosRecordCopy;
using emu::standins::SmbiosStore;

// ---- Record sizes ---------------------------------------------------------------

TEST(SmbiosRecordSize, StringLimitFollowsTheProducersVersion) {
  // Each case gives the producer's version, the length of the record's single string, and the
  // expected status. Below 2.7 a string may hold at most 63 characters. Version 2.7 allows up to
  // 0xFFFE characters, and 3.0 also takes 0xFFFF.
  struct Case {
    uint8_t Major, Minor;
    size_t Characters;
    EFI_STATUS Status;
  };
  const Case Cases[] = {
      {2, 6, 63, EFI_SUCCESS},     {2, 6, 64, EFI_INVALID_PARAMETER},     {2, 7, 64, EFI_SUCCESS},
      {2, 7, 0xFFFE, EFI_SUCCESS}, {2, 7, 0xFFFF, EFI_INVALID_PARAMETER}, {3, 0, 64, EFI_SUCCESS},
      {3, 0, 0xFFFF, EFI_SUCCESS},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(std::to_string(C.Major) + "." + std::to_string(C.Minor) + ", " +
                 std::to_string(C.Characters) + " characters");
    EFI_SMBIOS_PROTOCOL Smbios = {};
    Smbios.MajorVersion = C.Major;
    Smbios.MinorVersion = C.Minor;
    // A type-1 record with a 5-byte formatted area and one string, referenced from offset 4, made
    // of Characters 'x's.
    Bytes Record = SmbiosRecord(1, 5).String(4, std::string(C.Characters, 'x')).Bytes();
    UINTN Size = 0, Strings = 0;
    EXPECT_EQ(GetSmbiosRecordSize(&Smbios, Record.data(), &Size, &Strings), C.Status);
    // Size and count are compared only for accepted records, where Size must equal the whole built
    // record.
    if (C.Status == EFI_SUCCESS) {
      EXPECT_EQ(Size, Record.size());
      EXPECT_EQ(Strings, 1u);
    }
  }
}

TEST(SmbiosRecordSize, StringSetsAndArguments) {
  EFI_SMBIOS_PROTOCOL Smbios = {};
  Smbios.MajorVersion = 3;
  struct Case {
    const char *Name;
    Bytes Record;
    UINTN Size, Strings;
  };
  // Raw records: byte 0 is the type and byte 1 the formatted length. With no strings, the 4-byte
  // area plus two NULs makes 6 bytes. In "a separator NUL", a NUL right after the area is followed
  // by text, so the record runs to the double NUL at byte 8 and counts one string.
  const Case Cases[] = {
      {"no strings", {0x7F, 4, 0, 0, 0, 0}, 6, 0},
      {"two strings", {0x01, 5, 0, 0, 0xAA, 'a', 0, 'b', 0, 0}, 10, 2},
      {"a separator NUL", {0x01, 4, 0, 0, 0, 'a', 0, 0}, 8, 1},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    Bytes Record = C.Record;
    UINTN Size = 0, Strings = 0;
    EXPECT_EQ(GetSmbiosRecordSize(&Smbios, Record.data(), &Size, &Strings), EFI_SUCCESS);
    EXPECT_EQ(Size, C.Size);
    EXPECT_EQ(Strings, C.Strings);
  }
  // Both out-pointers are required. A null for either one fails with EFI_INVALID_PARAMETER before
  // anything is measured.
  Bytes Record = Cases[0].Record;
  UINTN Size = 0, Strings = 0;
  EXPECT_EQ(GetSmbiosRecordSize(&Smbios, Record.data(), nullptr, &Strings), EFI_INVALID_PARAMETER);
  EXPECT_EQ(GetSmbiosRecordSize(&Smbios, Record.data(), &Size, nullptr), EFI_INVALID_PARAMETER);
  // A formatted area shorter than its own header is no record.
  Bytes Short = {0x01, 3, 0, 0, 0};
  EXPECT_EQ(GetSmbiosRecordSize(&Smbios, Short.data(), &Size, &Strings), EFI_INVALID_PARAMETER);
}

// Whole is a 6-byte formatted area followed by "abc", "de" and the closing NUL. Measured against
// its full length, it must come out exactly that size.
TEST(SmbiosRecordSize, ARecordMeasuredWithinItsDataNeverReadsPastIt) {
  Bytes Whole = SmbiosRecord(1, 6).String(4, "abc").String(5, "de").Bytes();
  UINTN Size = 0, Strings = 0;
  ASSERT_EQ(MeasureSmbiosRecord(Whole.data(), Whole.size(), 64, &Size, &Strings), EFI_SUCCESS);
  EXPECT_EQ(Size, Whole.size());
  // Every shorter window cuts it: the header, the formatted area, a string
  // or the closing NUL lies outside. Each window is a copy of its own, so
  // that the sanitizer sees a read past it.
  for (size_t Available = 0; Available < Whole.size(); ++Available) {
    Bytes Window(Whole.begin(), Whole.begin() + Available);
    Window.shrink_to_fit();
    EXPECT_EQ(MeasureSmbiosRecord(Window.data(), Available, 64, &Size, &Strings),
              EFI_INVALID_PARAMETER)
        << Available << " bytes";
  }
}

// ---- HOB walks ------------------------------------------------------------------

class SmbiosHobTest : public PlatformTest {
protected:
  // Turns off the board's platform HOBs before each test, leaving the records to come from the
  // HOBs the test adds through MoreHobs.
  void SetUp() override { Platform.PlatformHobs = false; }
};

Bytes Concatenate(std::initializer_list<Bytes> Parts) {
  Bytes Out;
  for (const Bytes &P : Parts)
    Out.insert(Out.end(), P.begin(), P.end());
  return Out;
}

// Three small records of types 0, 1 and 2, with formatted lengths 0x12, 0x1B and 0x08 and with
// two, two and one strings.
Bytes Bios() {
  return SmbiosRecord(0, 0x12).String(4, "Vendor").String(5, "1.0").Bytes();
}
Bytes System() {
  return SmbiosRecord(1, 0x1B).String(4, "Maker").String(5, "Product").Bytes();
}
Bytes Baseboard() {
  return SmbiosRecord(2, 0x08).String(4, "Maker").Bytes();
}

// Cuts Record inside its last string and pads that string to a multiple of
// eight bytes, so that the HOB's own zero padding cannot end it.
Bytes CutInsideLastString(const Bytes &Data) {
  // Drops the last three bytes, which are the closing NUL pair and the last character of the final
  // string. The 'x' padding then keeps that string open to the end of the data. For System(),
  // "Product" becomes an unended "Produc" followed by x's.
  Bytes Out(Data.begin(), Data.end() - 3);
  while (Out.size() % 8 != 0)
    Out.push_back('x');
  return Out;
}

std::vector<uint8_t> TypesAdded() {
  std::vector<uint8_t> Types;
  for (const SmbiosRecordCopy &R : SmbiosStore().Records)
    Types.push_back(R.Bytes[0]);
  return Types;
}

// RefusedAdds counts Add calls from one. {1} makes the first Add, for the type-0 record, fail with
// EFI_OUT_OF_RESOURCES, and the walk still adds the type-1 record after it.
TEST_F(SmbiosHobTest, ARecordRefusedByAddIsLeftOutAndTheNextStillGoes) {
  MoreHobs = [](emu::HobBuilder &H) {
    AddHob(H, gSmbiosRecordsHobGuid, Concatenate({Bios(), System()}));
  };
  Start();
  SmbiosStore().RefusedAdds = {1};
  PublishHobSmbiosRecords();
  EXPECT_EQ(TypesAdded(), (std::vector<uint8_t>{1}));
  ASSERT_EQ(SmbiosStore().Adds.size(), 2u);
  EXPECT_EQ(SmbiosStore().Adds[0].Status, EFI_OUT_OF_RESOURCES);
  // Every record asks the producer for a handle.
  EXPECT_EQ(SmbiosStore().Adds[1].HandleIn, SMBIOS_HANDLE_PI_RESERVED);
}

// In the first HOB, Bios is followed by a System cut inside its last string. In the second, Bios
// is followed by a header whose formatted length 0x40 runs past the data. Each HOB yields only its
// leading Bios record, and the third HOB, a lone Baseboard, is still read. The result is types 0,
// 0, 2.
TEST_F(SmbiosHobTest, ARecordThatDoesNotFitItsDataEndsItsHobButNotTheNext) {
  Bytes LengthPastTheEnd = Concatenate({Bios(), Bytes{1, 0x40, 0, 0, 0, 0, 0, 0}});
  MoreHobs = [&](emu::HobBuilder &H) {
    AddHob(H, gSmbiosRecordsHobGuid, CutInsideLastString(Concatenate({Bios(), System()})));
    AddHob(H, gSmbiosRecordsHobGuid, LengthPastTheEnd);
    AddHob(H, gSmbiosRecordsHobGuid, Baseboard());
  };
  Start();
  PublishHobSmbiosRecords();
  EXPECT_EQ(TypesAdded(), (std::vector<uint8_t>{0, 0, 2}));
}

// Under 2.6 a string of 64 characters makes its record, and the rest of
// its HOB, unreadable; 3.0 takes it.
class SmbiosVersionHobTest : public SmbiosHobTest,
                             public ::testing::WithParamInterface<std::pair<int, int>> {};

TEST_P(SmbiosVersionHobTest, ALongStringEndsItsHobOnlyBelowTheVersionThatTakesIt) {
  auto [Major, Minor] = GetParam();
  Platform.SmbiosMajor = (uint8_t)Major;
  Platform.SmbiosMinor = (uint8_t)Minor;
  MoreHobs = [](emu::HobBuilder &H) {
    Bytes Long = SmbiosRecord(0, 0x12).String(4, std::string(64, 'v')).Bytes();
    AddHob(H, gSmbiosRecordsHobGuid, Concatenate({Long, System()}));
  };
  Start();
  PublishHobSmbiosRecords();
  std::vector<uint8_t> Expected;
  if (Major >= 3)
    Expected = {0, 1};
  EXPECT_EQ(TypesAdded(), Expected);
}
INSTANTIATE_TEST_SUITE_P(Versions, SmbiosVersionHobTest,
                         ::testing::Values(std::pair{2, 6}, std::pair{3, 0}));

// ---- Cache and processor records ------------------------------------------------

Bytes CacheHob(uint16_t Socket, uint16_t Level, uint16_t SizeKb, const std::string &Name) {
  // A zeroed fixed part of CACHE_INFO_HOB_STRINGS bytes holds the socket at its offset, 1 at 0x04,
  // and the level in the low bits of a 16-bit value at 0x05 (over the fixed bits 0x0180). SizeKb
  // goes into both 16-bit size fields at 0x07 and 0x09. The name and a closing NUL pair come after
  // the fixed part.
  Bytes D(CACHE_INFO_HOB_STRINGS, 0);
  memcpy(&D[CACHE_INFO_HOB_SOCKET], &Socket, 2);
  D[0x04] = 1;
  uint16_t Configuration = (uint16_t)(0x0180 | Level);
  memcpy(&D[0x05], &Configuration, 2);
  memcpy(&D[0x07], &SizeKb, 2);
  memcpy(&D[0x09], &SizeKb, 2);
  D[0x12] = 0x07;
  D.insert(D.end(), Name.begin(), Name.end());
  D.push_back(0);
  D.push_back(0);
  return D;
}

struct ProcessorTexts {
  uint8_t ManufacturerIndex, VersionIndex;
  std::string First, Second;
};

// The two texts follow the fixed part, each ending in its own NUL, with no extra closing NUL.
// ManufacturerIndex and VersionIndex give, counting from 1, which text is the manufacturer and
// which the version.
Bytes ProcessorHob(uint16_t Socket, const ProcessorTexts &T) {
  Bytes D(PROCESSOR_INFO_HOB_STRINGS, 0);
  memcpy(&D[PROCESSOR_INFO_HOB_SOCKET], &Socket, 2);
  D[PROCESSOR_INFO_HOB_TYPE] = 3;
  // Every field a value of its own, so that one taken from another's
  // place shows.
  uint16_t Family = 0x01C6, Cores = 0x0110, Enabled = 0x010E, Threads = 0x0220, Clock = 100;
  uint64_t Id = 0xBFEBFBFF000906EAULL;
  memcpy(&D[PROCESSOR_INFO_HOB_FAMILY], &Family, 2);
  D[PROCESSOR_INFO_HOB_MANUFACTURER] = T.ManufacturerIndex;
  D[PROCESSOR_INFO_HOB_VERSION] = T.VersionIndex;
  memcpy(&D[PROCESSOR_INFO_HOB_ID], &Id, 8);
  memcpy(&D[PROCESSOR_INFO_HOB_EXTERNAL_CLOCK], &Clock, 2);
  D[PROCESSOR_INFO_HOB_STATUS] = 0x41;
  memcpy(&D[PROCESSOR_INFO_HOB_CORE_COUNT], &Cores, 2);
  memcpy(&D[PROCESSOR_INFO_HOB_CORES_ENABLED], &Enabled, 2);
  memcpy(&D[PROCESSOR_INFO_HOB_THREAD_COUNT], &Threads, 2);
  for (const std::string *S : {&T.First, &T.Second}) {
    D.insert(D.end(), S->begin(), S->end());
    D.push_back(0);
  }
  return D;
}

// Views a copied record's bytes through the packed type-4 layout. Only single-byte fields are
// compared in place; wider ones are copied out first.
const SMBIOS_TABLE_TYPE4 &Processor(const SmbiosRecordCopy &R) {
  return *(const SMBIOS_TABLE_TYPE4 *)R.Bytes.data();
}
const SMBIOS_TABLE_TYPE7 &Cache(const SmbiosRecordCopy &R) {
  return *(const SMBIOS_TABLE_TYPE7 *)R.Bytes.data();
}

// In every record, string 1 is the socket text. The manufacturer and version texts take numbers 2
// and 3 in that order, whichever order the HOB holds them in. An empty text takes no number: its
// field is 0 and the later strings move down. With indices 2 and 3, neither text is used and both
// fields are 0. Serial, asset tag and part number always take the next three numbers.
TEST_F(SmbiosHobTest, ProcessorStringsAreNumberedPerRecordLeavingEmptyTextsOut) {
  struct Case {
    const char *Name;
    ProcessorTexts Hob;
    uint8_t Manufacturer, Version, Serial, Asset, Part;
    const char *ManufacturerText, *VersionText;
  };
  const Case Cases[] = {
      {"manufacturer first", {1, 2, "Maker", "Model"}, 2, 3, 4, 5, 6, "Maker", "Model"},
      {"version first", {2, 1, "Model", "Maker"}, 2, 3, 4, 5, 6, "Maker", "Model"},
      {"no manufacturer text", {1, 2, "", "Model"}, 0, 2, 3, 4, 5, "", "Model"},
      {"neither index 1", {2, 3, "Maker", "Model"}, 0, 0, 2, 3, 4, "", ""},
  };
  MoreHobs = [&](emu::HobBuilder &H) {
    // Each HOB carries its case index as its socket, yet every record's Socket field is 1, the
    // number of its socket string.
    for (uint16_t I = 0; I < std::size(Cases); ++I)
      AddHob(H, gProcessorInfoHobGuid, ProcessorHob(I, Cases[I].Hob));
  };
  Platform.MaxNonTurboRatio = 0x2A;
  Start();
  // Cache records are added first, because processor records name the handles those records got.
  // No cache HOB is given here, so L1CacheHandle stays SMBIOS_HANDLE_NONE.
  AddCacheInfoRecords();
  AddProcessorInfoRecords();
  std::vector<SmbiosRecordCopy> Records = RecordsOfType(SMBIOS_TYPE_PROCESSOR_INFORMATION);
  ASSERT_EQ(Records.size(), std::size(Cases));
  for (size_t I = 0; I < Records.size(); ++I) {
    const Case &C = Cases[I];
    SCOPED_TRACE(C.Name);
    const SMBIOS_TABLE_TYPE4 &P = Processor(Records[I]);
    EXPECT_EQ(P.Hdr.Length, 0x30);
    EXPECT_EQ(P.Socket, 1);
    EXPECT_EQ(RecordString(Records[I].Bytes, 1), "U3E1");
    EXPECT_EQ(P.ProcessorManufacturer, C.Manufacturer);
    EXPECT_EQ(P.ProcessorVersion, C.Version);
    EXPECT_EQ(P.SerialNumber, C.Serial);
    EXPECT_EQ(P.AssetTag, C.Asset);
    EXPECT_EQ(P.PartNumber, C.Part);
    EXPECT_EQ(RecordString(Records[I].Bytes, C.Manufacturer), C.ManufacturerText);
    EXPECT_EQ(RecordString(Records[I].Bytes, C.Version), C.VersionText);
    for (uint8_t Oem : {C.Serial, C.Asset, C.Part})
      EXPECT_EQ(RecordString(Records[I].Bytes, Oem), "To Be Filled By O.E.M.");
    // The family's low byte and the whole of it; counts above 255 keep
    // their low byte in the 8-bit fields.
    EXPECT_EQ(P.ProcessorFamily, 0xC6);
    EXPECT_EQ(P.ProcessorFamily2, 0x01C6);
    EXPECT_EQ(P.CoreCount, 0x10);
    EXPECT_EQ(P.CoreCount2, 0x0110);
    EXPECT_EQ(P.EnabledCoreCount, 0x0E);
    EXPECT_EQ(P.EnabledCoreCount2, 0x010E);
    EXPECT_EQ(P.ThreadCount2, 0x0220);
    uint64_t Id = P.ProcessorId; // copied out: the record is packed
    uint16_t Clock = P.ExternalClock;
    EXPECT_EQ(Id, 0xBFEBFBFF000906EAULL);
    EXPECT_EQ(Clock, 100);
    EXPECT_EQ(P.Status, 0x41);
    EXPECT_EQ(P.MaxSpeed, 4200); // ratio 0x2A of MSR 0xCE, x 100 MHz
    EXPECT_EQ(P.L1CacheHandle, SMBIOS_HANDLE_NONE);
  }
}

// Cache HOBs for socket 1 come in level order 0, 1, 3, 2, plus one for socket 8, which has no
// processor HOB. Four cache records are added, in HOB order: L1, L2, L4, L3. The socket-8 one is
// left out. Processor records follow HOB order, so socket 1 comes before socket 0.
TEST_F(SmbiosHobTest, ProcessorRecordsNameTheCacheRecordsOfTheirSocket) {
  MoreHobs = [](emu::HobBuilder &H) {
    AddHob(H, gCacheInfoHobGuid, CacheHob(1, 0, 64, "L1"));
    AddHob(H, gCacheInfoHobGuid, CacheHob(1, 1, 0x8000 | 16, "L2")); // 16 x 64 KiB
    AddHob(H, gCacheInfoHobGuid, CacheHob(8, 2, 8192, "socket 8"));  // no such socket
    // 65535 & 0x7FFF is 0x7FFF KiB, the largest size with the bit-15 granularity flag clear.
    AddHob(H, gCacheInfoHobGuid, CacheHob(1, 3, 65535 & 0x7FFF, "L4"));
    AddHob(H, gCacheInfoHobGuid, CacheHob(1, 2, 8192, "L3"));
    AddHob(H, gProcessorInfoHobGuid, ProcessorHob(1, {1, 2, "Maker", "Model"}));
    AddHob(H, gProcessorInfoHobGuid, ProcessorHob(0, {1, 2, "Maker", "Model"}));
  };
  // Handles start at 0, so the first cache record's handle is 0, and the processor record must
  // still name it.
  Platform.SmbiosFirstHandle = 0;
  Start();
  AddCacheInfoRecords();
  AddProcessorInfoRecords();

  std::vector<SmbiosRecordCopy> Caches = RecordsOfType(SMBIOS_TYPE_CACHE_INFORMATION);
  ASSERT_EQ(Caches.size(), 4u);
  const char *Names[] = {"L1", "L2", "L4", "L3"};
  for (size_t I = 0; I < Caches.size(); ++I) {
    EXPECT_EQ(Cache(Caches[I]).Hdr.Length, 0x1B);
    EXPECT_EQ(RecordString(Caches[I].Bytes, 1), Names[I]);
  }
  // Readers of the 0x1B-byte record take the 32-bit sizes: they carry the
  // 16-bit ones, granularity moved from bit 15 to bit 31.
  // (Copied out: the fields lie at odd offsets of the packed record.)
  uint32_t L1Maximum = Cache(Caches[0]).MaximumCacheSize2;
  uint32_t L1Installed = Cache(Caches[0]).InstalledSize2;
  uint32_t L2Installed = Cache(Caches[1]).InstalledSize2;
  EXPECT_EQ(L1Maximum, 64u);
  EXPECT_EQ(L1Installed, 64u);
  EXPECT_EQ(L2Installed, 0x80000000u | 16);
  // The first record got handle 0, a real handle: "not provided" is 0xFFFF.
  EXPECT_EQ(Caches[0].Handle, 0);

  std::vector<SmbiosRecordCopy> Processors = RecordsOfType(SMBIOS_TYPE_PROCESSOR_INFORMATION);
  ASSERT_EQ(Processors.size(), 2u);
  // Processors[0] is socket 1, whose HOB comes first.
  const SMBIOS_TABLE_TYPE4 &Socket1 = Processor(Processors[0]);
  EXPECT_EQ(Socket1.L1CacheHandle, Caches[0].Handle);
  EXPECT_EQ(Socket1.L2CacheHandle, Caches[1].Handle);
  // L3 is the level-2 HOB's record, Caches[3], added last. The level-3 record, L4, is named by no
  // handle field.
  EXPECT_EQ(Socket1.L3CacheHandle, Caches[3].Handle);
  const SMBIOS_TABLE_TYPE4 &Socket0 = Processor(Processors[1]);
  EXPECT_EQ(Socket0.L1CacheHandle, SMBIOS_HANDLE_NONE);
  EXPECT_EQ(Socket0.L3CacheHandle, SMBIOS_HANDLE_NONE);
}

// RefusedAdds {2} refuses the second Add, L2. The cache walk stops there, so L3 is never added
// even though its own Add would pass. The processor record is still added, naming only L1.
TEST_F(SmbiosHobTest, ARefusedCacheRecordEndsTheCacheRecords) {
  MoreHobs = [](emu::HobBuilder &H) {
    AddHob(H, gCacheInfoHobGuid, CacheHob(0, 0, 64, "L1"));
    AddHob(H, gCacheInfoHobGuid, CacheHob(0, 1, 256, "L2"));
    AddHob(H, gCacheInfoHobGuid, CacheHob(0, 2, 8192, "L3"));
    AddHob(H, gProcessorInfoHobGuid, ProcessorHob(0, {1, 2, "Maker", "Model"}));
  };
  Start();
  SmbiosStore().RefusedAdds = {2};
  AddCacheInfoRecords();
  AddProcessorInfoRecords();
  std::vector<SmbiosRecordCopy> Caches = RecordsOfType(SMBIOS_TYPE_CACHE_INFORMATION);
  ASSERT_EQ(Caches.size(), 1u);
  std::vector<SmbiosRecordCopy> Processors = RecordsOfType(SMBIOS_TYPE_PROCESSOR_INFORMATION);
  ASSERT_EQ(Processors.size(), 1u);
  EXPECT_EQ(Processor(Processors[0]).L1CacheHandle, Caches[0].Handle);
  EXPECT_EQ(Processor(Processors[0]).L2CacheHandle, SMBIOS_HANDLE_NONE);
  EXPECT_EQ(Processor(Processors[0]).L3CacheHandle, SMBIOS_HANDLE_NONE);
}

// Three cache HOBs and three processor HOBs, where only the last of each kind is well formed. The
// 0x18 zero bytes cannot hold the fixed part. The all-zero processor block has no texts at all.
TEST_F(SmbiosHobTest, HobsTooShortForTheirRecordArePassedOver) {
  // Lengths are multiples of eight, so the HOB's zero padding adds nothing.
  Bytes NoDoubleNul = CacheHob(0, 0, 64, "L1x");
  // The closing NUL pair gives way to "yz", so the name runs on unended to the end of the data.
  NoDoubleNul.resize(NoDoubleNul.size() - 2);
  NoDoubleNul.push_back('y');
  NoDoubleNul.push_back('z');
  ASSERT_EQ(NoDoubleNul.size() % 8, 0u);
  Bytes SecondStringOpen = ProcessorHob(0, {1, 2, "Maker", "Model"});
  // The last byte was the second text's NUL. 'z' there, and 'z' as padding, leave that text
  // unended.
  SecondStringOpen.back() = 'z';
  while (SecondStringOpen.size() % 8 != 0)
    SecondStringOpen.push_back('z');
  MoreHobs = [&](emu::HobBuilder &H) {
    AddHob(H, gCacheInfoHobGuid, Bytes(0x18, 0)); // below 0x1D
    AddHob(H, gCacheInfoHobGuid, NoDoubleNul);    // strings never close
    AddHob(H, gCacheInfoHobGuid, CacheHob(0, 1, 256, "L2"));
    AddHob(H, gProcessorInfoHobGuid, Bytes(PROCESSOR_INFO_HOB_STRINGS, 0)); // no strings
    AddHob(H, gProcessorInfoHobGuid, SecondStringOpen);
    AddHob(H, gProcessorInfoHobGuid, ProcessorHob(0, {1, 2, "Maker", "Model"}));
  };
  Start();
  AddCacheInfoRecords();
  AddProcessorInfoRecords();
  std::vector<SmbiosRecordCopy> Caches = RecordsOfType(SMBIOS_TYPE_CACHE_INFORMATION);
  ASSERT_EQ(Caches.size(), 1u);
  EXPECT_EQ(RecordString(Caches[0].Bytes, 1), "L2");
  EXPECT_EQ(RecordsOfType(SMBIOS_TYPE_PROCESSOR_INFORMATION).size(), 1u);
}

// With the SMBIOS protocol removed after Start, none of the three walks calls Add. An entry of 5
// set in the handle table beforehand comes back as SMBIOS_HANDLE_NONE, so the table is reset even
// when nothing can be added.
TEST_F(SmbiosHobTest, WithoutTheProducerNoRecordIsMadeAndNoCacheIsNamed) {
  MoreHobs = [](emu::HobBuilder &H) {
    AddHob(H, gSmbiosRecordsHobGuid, Bios());
    AddHob(H, gCacheInfoHobGuid, CacheHob(0, 0, 64, "L1"));
  };
  Start();
  Uninstall(gEfiSmbiosProtocolGuid, &SmbiosStore().Protocol);
  CacheHandleTable[0][0] = 5;
  PublishHobSmbiosRecords();
  AddCacheInfoRecords();
  AddProcessorInfoRecords();
  EXPECT_TRUE(SmbiosStore().Adds.empty());
  EXPECT_EQ(CacheHandleTable[0][0], SMBIOS_HANDLE_NONE);
}

} // namespace
} // namespace platformtest
