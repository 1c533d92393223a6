// The earlier phase's HOBs for the platform driver (PlatformHobs.h): the
// board code and revision, the graphics power-management request, SMBIOS
// records of the BIOS, system, baseboard and chassis in two HOBs, and per
// socket a processor with its L1, L2 and L3 caches, as the board says.
//
//   emu::HobBuilder H(Bottom, Top);
//   emu::AddPlatformHobs(H, Board);
//
// SmbiosRecord builds one record as the HOBs (and tests) hold it:
//
//   std::vector<uint8_t> Bios = emu::SmbiosRecord(0, 0x18)
//                                   .String(0x04, "Vendor")
//                                   .Byte(0x09, 0xFF)
//                                   .Bytes();
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "emu/board/Board.h"
#include "emu/prephase/HobBuilder.h"

namespace emu {

class SmbiosRecord {
public:
  // A formatted area of Length bytes (header included), handle 0.
  SmbiosRecord(uint8_t Type, uint8_t Length);
  SmbiosRecord &Byte(size_t Offset, uint8_t Value);
  SmbiosRecord &Word(size_t Offset, uint16_t Value);
  SmbiosRecord &Dword(size_t Offset, uint32_t Value);
  SmbiosRecord &Qword(size_t Offset, uint64_t Value);
  // Appends Text to the string set and puts its number at Offset.
  SmbiosRecord &String(size_t Offset, const std::string &Text);
  // The formatted area and the string set with its closing NULs.
  std::vector<uint8_t> Bytes() const;

private:
  std::vector<uint8_t> Formatted_;
  std::vector<std::string> Strings_;
};

// The processor the default board's HOBs describe, as its record shows it.
inline constexpr char kBoardProcessorManufacturer[] = "Intel(R) Corporation";
inline constexpr char kBoardProcessorVersion[] = "VB-300 Virtual Processor @ 3.60GHz";

void AddPlatformHobs(HobBuilder &H, const Board &B);

} // namespace emu
