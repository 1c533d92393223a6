// The earlier phase's HOBs for the platform driver.
#include "emu/prephase/BoardHobs.h"

#include <cstring>

#include "PlatformBootProtocols.h"
#include "PlatformHobs.h"

namespace emu {

// The formatted area starts zero-filled, so the handle bytes stay zero, and so does any field not
// set later.
SmbiosRecord::SmbiosRecord(uint8_t Type, uint8_t Length) : Formatted_(Length, 0) {
  Formatted_[0] = Type;
  Formatted_[1] = Length;
}

// at() throws std::out_of_range for an offset past the formatted area, so a field beyond Length
// fails instead of growing the record.
SmbiosRecord &SmbiosRecord::Byte(size_t Offset, uint8_t Value) {
  Formatted_.at(Offset) = Value;
  return *this;
}

// Wider fields are built from byte writes, low byte first, which makes the record little-endian
// whatever the host is.
SmbiosRecord &SmbiosRecord::Word(size_t Offset, uint16_t Value) {
  return Byte(Offset, (uint8_t)Value).Byte(Offset + 1, (uint8_t)(Value >> 8));
}

SmbiosRecord &SmbiosRecord::Dword(size_t Offset, uint32_t Value) {
  return Word(Offset, (uint16_t)Value).Word(Offset + 2, (uint16_t)(Value >> 16));
}

SmbiosRecord &SmbiosRecord::Qword(size_t Offset, uint64_t Value) {
  return Dword(Offset, (uint32_t)Value).Dword(Offset + 4, (uint32_t)(Value >> 32));
}

// Strings are numbered from 1 in call order. In BiosAndSystem the strings at 0x04, 0x05 and 0x08
// get 1, 2 and 3. Calling this twice for one offset appends both strings, but only the second
// number stays.
SmbiosRecord &SmbiosRecord::String(size_t Offset, const std::string &Text) {
  Strings_.push_back(Text);
  return Byte(Offset, (uint8_t)Strings_.size());
}

// Each string gets its own NUL, then one more NUL closes the set. Strings "A" and "B" give 'A', 0,
// 'B', 0, 0. With no strings the set is two NULs.
std::vector<uint8_t> SmbiosRecord::Bytes() const {
  std::vector<uint8_t> Out = Formatted_;
  for (const std::string &S : Strings_) {
    Out.insert(Out.end(), S.begin(), S.end());
    Out.push_back(0);
  }
  if (Strings_.empty())
    Out.push_back(0);
  Out.push_back(0);
  return Out;
}

namespace {

// Used as the external clock, and multiplied by the board's ratio for the current speed.
constexpr uint16_t kBusClockMhz = 100;

void AddGuidHob(HobBuilder &H, const EFI_GUID &Guid, const std::vector<uint8_t> &Data) {
  H.AddGuid(Guid, Data.data(), (uint16_t)Data.size());
}

// Records are joined back to back in the order given, so one GUID HOB carries several SMBIOS
// records.
std::vector<uint8_t> Concatenate(std::initializer_list<std::vector<uint8_t>> Records) {
  std::vector<uint8_t> Out;
  for (const std::vector<uint8_t> &R : Records)
    Out.insert(Out.end(), R.begin(), R.end());
  return Out;
}

// BIOS, system, baseboard and chassis: the records the earlier phase
// knows from flash and from the board.
std::vector<uint8_t> BiosAndSystem(const Board &B) {
  std::vector<uint8_t> Bios = SmbiosRecord(0, 0x18)
                                  .String(0x04, "Virtual Board Firmware")
                                  .String(0x05, "VB300.0001")
                                  .Word(0x06, 0xE000) // start segment
                                  .String(0x08, "01/01/2024")
                                  .Byte(0x09, 0xFF) // 16 MiB of flash
                                  // PCI, flash upgradeable, boot from CD,
                                  // selectable boot
                                  .Qword(0x0A, 0x0000000000018880ULL)
                                  .Byte(0x12, 0x03) // ACPI, USB legacy
                                  .Byte(0x13, 0x0D) // boot specification, UEFI
                                  .Byte(0x14, 1)
                                  .Byte(0x15, 0)
                                  .Byte(0x16, 0xFF) // no embedded controller firmware
                                  .Byte(0x17, 0xFF)
                                  .Bytes();
  // Built as a named object because the UUID loop has to write into it between the chained calls.
  // substr keeps at most BOARD_ID_CODE_SIZE characters of the board id, or the whole id if it is
  // shorter.
  SmbiosRecord System(1, 0x1B);
  System.String(0x04, "Virtual Board Company")
      .String(0x05, "VB-300 " + B.BoardId.substr(0, BOARD_ID_CODE_SIZE))
      .String(0x06, "Revision " + std::to_string(B.BoardRevision))
      .String(0x07, "VB300-000001");
  static const uint8_t kUuid[16] = {0x2E, 0x7D, 0x1C, 0x5B, 0x44, 0x0A, 0x1B, 0x4C,
                                    0x9E, 0x3F, 0x6D, 0x2B, 0x8A, 0x17, 0xC0, 0xF4};
  // Copies the 16 bytes in the order listed into offsets 0x08 through 0x17.
  for (size_t I = 0; I < sizeof kUuid; ++I)
    System.Byte(0x08 + I, kUuid[I]);
  System
      .Byte(0x18, 0x06) // woken by the power switch
      .String(0x19, "VB300-DESKTOP")
      .String(0x1A, "Virtual Board");
  return Concatenate({Bios, System.Bytes()});
}

// The chassis record sets two strings, numbered 1 and 2. Its string fields that are never set stay
// 0, which in SMBIOS means no string.
std::vector<uint8_t> BoardAndChassis(const Board &B) {
  std::vector<uint8_t> Baseboard = SmbiosRecord(2, 0x0F)
                                       .String(0x04, "Virtual Board Company")
                                       .String(0x05, B.BoardId)
                                       .String(0x06, std::to_string(B.BoardRevision))
                                       .String(0x07, "VB300-BOARD-000001")
                                       .Byte(0x09, 0x09)   // hosting board, replaceable
                                       .Word(0x0B, 0xFFFF) // chassis: not known here
                                       .Byte(0x0D, 0x0A)   // motherboard
                                       .Bytes();
  std::vector<uint8_t> Chassis = SmbiosRecord(3, 0x15)
                                     .String(0x04, "Virtual Board Company")
                                     .Byte(0x05, 0x03) // desktop
                                     .String(0x07, "VB300-CHASSIS-000001")
                                     .Byte(0x09, 0x03) // boot-up, power supply, thermal: safe
                                     .Byte(0x0A, 0x03)
                                     .Byte(0x0B, 0x03)
                                     .Byte(0x0C, 0x03) // no security
                                     .Byte(0x12, 1)    // power cords
                                     .Bytes();
  return Concatenate({Baseboard, Chassis});
}

struct CacheLevel {
  const char *Name;
  uint16_t SizeKb;
  uint8_t ErrorCorrection, Associativity;
};

// The socket's caches, all internal, enabled and write-back, unified.
const CacheLevel kCaches[] = {
    {"L1 Cache", 384, 0x04, 0x07},   // parity, 8-way
    {"L2 Cache", 1536, 0x05, 0x05},  // single-bit ECC, 4-way
    {"L3 Cache", 12288, 0x06, 0x08}, // multi-bit ECC, 16-way
};

// The fixed part is CACHE_INFO_HOB_STRINGS bytes, and the name follows as string 1 with its NUL
// plus the NUL that closes the set. Put16 copies in host byte order. The level sits in the low
// bits of the word at 0x05: level 0 gives 0x0180 and level 2 gives 0x0182. Level indexes kCaches,
// so it must be below its three entries.
std::vector<uint8_t> CacheInfo(uint16_t Socket, uint16_t Level) {
  const CacheLevel &C = kCaches[Level];
  std::vector<uint8_t> Data(CACHE_INFO_HOB_STRINGS, 0);
  auto Put16 = [&](size_t At, uint16_t V) { memcpy(&Data[At], &V, sizeof V); };
  Put16(CACHE_INFO_HOB_SOCKET, Socket);
  Data[0x04] = 1;                          // the first string names it
  Put16(0x05, (uint16_t)(0x0180 | Level)); // write-back, enabled, internal
  Put16(0x07, C.SizeKb);                   // 1 KiB units
  Put16(0x09, C.SizeKb);
  Put16(0x0B, 0x0020); // synchronous SRAM
  Put16(0x0D, 0x0020);
  Data[0x10] = C.ErrorCorrection;
  Data[0x11] = 0x05; // unified
  Data[0x12] = C.Associativity;
  Data.insert(Data.end(), C.Name, C.Name + strlen(C.Name));
  Data.push_back(0);
  Data.push_back(0);
  return Data;
}

std::vector<uint8_t> ProcessorInfo(uint16_t Socket, const Board &B) {
  std::vector<uint8_t> Data(PROCESSOR_INFO_HOB_STRINGS, 0);
  auto Put16 = [&](size_t At, uint16_t V) { memcpy(&Data[At], &V, sizeof V); };
  auto Put64 = [&](size_t At, uint64_t V) { memcpy(&Data[At], &V, sizeof V); };
  Put16(PROCESSOR_INFO_HOB_SOCKET, Socket);
  Data[PROCESSOR_INFO_HOB_TYPE] = 0x03;                // central processor
  Put16(PROCESSOR_INFO_HOB_FAMILY, 0x00C6);            // Core i7
  Data[PROCESSOR_INFO_HOB_MANUFACTURER] = 1;           // the first string
  Put64(PROCESSOR_INFO_HOB_ID, 0xBFEBFBFF000906EAULL); // CPUID 1: EAX, then EDX
  Data[PROCESSOR_INFO_HOB_VERSION] = 2;
  Data[PROCESSOR_INFO_HOB_VOLTAGE] = 0x80 | 11; // 1.1 V
  Put16(PROCESSOR_INFO_HOB_EXTERNAL_CLOCK, kBusClockMhz);
  // The speed is the ratio times 100, so a ratio of 36 gives 3600 MHz. The result is cast to 16
  // bits.
  Put16(PROCESSOR_INFO_HOB_CURRENT_SPEED, (uint16_t)(B.MaxNonTurboRatio * kBusClockMhz));
  Data[PROCESSOR_INFO_HOB_STATUS] = 0x41;  // populated, enabled
  Data[PROCESSOR_INFO_HOB_UPGRADE] = 0x32; // LGA1151 socket
  Put16(PROCESSOR_INFO_HOB_CORE_COUNT, 6);
  Put16(PROCESSOR_INFO_HOB_CORES_ENABLED, 6);
  Put16(PROCESSOR_INFO_HOB_THREAD_COUNT, 12);
  // 64-bit, multi-core, hardware threads, execute protection,
  // virtualization, power/performance control.
  Put16(PROCESSOR_INFO_HOB_CHARACTERISTICS, 0x00FC);
  // Append order sets the string numbers: the manufacturer must come first and the version second,
  // to match the 1 and 2 stored above.
  for (const char *Text : {kBoardProcessorManufacturer, kBoardProcessorVersion}) {
    Data.insert(Data.end(), Text, Text + strlen(Text));
    Data.push_back(0);
  }
  return Data;
}

} // namespace

// Adds nothing unless the board asks for platform HOBs. The HOBs come in a fixed order: board id,
// revision, graphics, the optional SMC base, the two SMBIOS HOBs, then for each socket its cache
// HOBs followed by its processor HOB.
void AddPlatformHobs(HobBuilder &H, const Board &B) {
  if (!B.PlatformHobs)
    return;
  std::vector<uint8_t> Id(BOARD_ID_HOB_DATA_SIZE, 0);
  // The id is truncated or zero-padded to the fixed HOB size.
  memcpy(Id.data(), B.BoardId.data(), std::min(B.BoardId.size(), Id.size()));
  AddGuidHob(H, gBoardIdHobGuid, Id);
  H.AddGuid(gBoardRevisionHobGuid, &B.BoardRevision, BOARD_REVISION_HOB_DATA_SIZE);
  std::vector<uint8_t> Graphics(GRAPHICS_PM_HOB_DATA_SIZE, 0);
  Graphics[GRAPHICS_PM_HOB_FLAG_OFFSET] = B.GraphicsPm;
  AddGuidHob(H, gGraphicsPmHobGuid, Graphics);
  // Only present when the board gives an SMC base; the HOB carries its four bytes.
  if (B.SmcMmioBase)
    H.AddGuid(gSmcMmioBaseHobGuid, &*B.SmcMmioBase, sizeof(uint32_t));

  AddGuidHob(H, gSmbiosRecordsHobGuid, BiosAndSystem(B));
  AddGuidHob(H, gSmbiosRecordsHobGuid, BoardAndChassis(B));
  for (uint16_t Socket = 0; Socket < B.CpuSockets; ++Socket) {
    for (uint16_t Level = 0; Level < PLATFORM_CACHE_LEVELS; ++Level)
      AddGuidHob(H, gCacheInfoHobGuid, CacheInfo(Socket, Level));
    AddGuidHob(H, gProcessorInfoHobGuid, ProcessorInfo(Socket, B));
  }
}

} // namespace emu
