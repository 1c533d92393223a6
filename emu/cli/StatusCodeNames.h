// Status codes in words: the code type (progress, error with its severity,
// debug) and the value's class, subclass and operation, as the platform
// initialization framework names them.
//
//   std::string Text = emu::DescribeStatusCode(0x80000002, 0x03041000);
//   // "error (major) 0x03041000: Software / DXE Foundation / no architectural protocol"
#pragma once
#include <cstdint>
#include <string>

namespace emu {

std::string DescribeStatusCode(uint32_t Type, uint32_t Value);

} // namespace emu
