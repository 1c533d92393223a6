// The P-state SSDT.
#include "emu/standins/CpuPStateTable.h"

#include <cstring>

#include "emu/standins/AcpiTables.h"

namespace emu::standins {

namespace {

constexpr uint8_t kNameOp = 0x08;
constexpr uint8_t kPackageOp = 0x12;
constexpr uint8_t kDWordPrefix = 0x0C;
constexpr size_t kHeaderSize = 36;

// A small AML writer: only what the P-state package needs.
struct Aml {
  std::vector<uint8_t> Bytes;
  void Byte(uint8_t B) { Bytes.push_back(B); }
  void Name(const char (&Seg)[5]) { Bytes.insert(Bytes.end(), Seg, Seg + 4); }
  void DWord(uint32_t V) {
    Byte(kDWordPrefix);
    for (int I = 0; I < 4; ++I)
      Byte((uint8_t)(V >> (8 * I)));
  }
  // A package: its length (counting the length's own bytes) in one byte
  // below 64, else in two; then the element count and the elements.
  void Package(uint8_t Elements, const std::vector<uint8_t> &Body, bool TwoByteLength) {
    Byte(kPackageOp);
    size_t Length = 1 + Body.size() + (TwoByteLength ? 2 : 1);
    if (TwoByteLength) {
      Byte((uint8_t)(0x40 | (Length & 0x0F)));
      Byte((uint8_t)(Length >> 4));
    } else {
      Byte((uint8_t)Length);
    }
    Byte(Elements);
    Bytes.insert(Bytes.end(), Body.begin(), Body.end());
  }
};

void Put32(std::vector<uint8_t> &T, size_t At, uint32_t V) {
  memcpy(&T[At], &V, 4);
}

// TableId: up to 8 characters, padded with zeros.
std::vector<uint8_t> Header(const char (&Signature)[5], const char *TableId, size_t Length) {
  std::vector<uint8_t> T(Length, 0);
  memcpy(&T[0], Signature, 4);
  Put32(T, 4, (uint32_t)Length);
  T[8] = 2; // revision
  memcpy(&T[10], "KORVA ", 6);
  memcpy(&T[16], TableId, strnlen(TableId, 8));
  Put32(T, 24, 0x3000);
  memcpy(&T[28], "KVXB", 4);
  Put32(T, 32, 1);
  return T;
}

} // namespace

std::vector<uint8_t> BuildCpuPStateSsdt(uint32_t Count) {
  if (Count > kMaxCpuPStates)
    Count = kMaxCpuPStates;
  Aml States;
  for (uint32_t I = 0; I < Count; ++I) {
    Aml State;
    uint32_t Ratio = 36 - I;
    State.DWord(Ratio * 100);      // core frequency, MHz
    State.DWord(65000 - I * 2500); // power, mW
    State.DWord(10);               // transition latency, us
    State.DWord(10);               // bus-master latency, us
    State.DWord(Ratio << 8);       // control
    State.DWord(Ratio << 8);       // status
    States.Package(6, State.Bytes, false);
  }
  Aml Body;
  Body.Byte(kNameOp);
  Body.Name("LPSS");
  Body.Package((uint8_t)Count, States.Bytes, true);
  std::vector<uint8_t> T = Header("SSDT", "Cpu0Ist", kHeaderSize + Body.Bytes.size());
  memcpy(&T[kHeaderSize], Body.Bytes.data(), Body.Bytes.size());
  T[OFFSET_OF(EFI_ACPI_DESCRIPTION_HEADER, Checksum)] =
      AcpiChecksum(T.data(), T.size(), OFFSET_OF(EFI_ACPI_DESCRIPTION_HEADER, Checksum));
  return T;
}

} // namespace emu::standins
