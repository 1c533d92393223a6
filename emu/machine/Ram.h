// The board's RAM: real host memory mapped at fixed addresses below 4 GiB,
// so that a physical address is a pointer.
#pragma once
#include <cstdint>
#include <string>

namespace emu {

// Maps [Base, Base + Size) readable, writable and executable. Fails, with a
// message naming the range, when any of it is already taken.
bool MapRam(uint64_t Base, uint64_t Size, std::string *Error);
void UnmapRam(uint64_t Base, uint64_t Size);

// Makes the pages of [Base, Base + Size) (page aligned) read-only, as flash
// is to the firmware: a write faults. FALSE when the host refuses.
bool WriteProtectRam(uint64_t Base, uint64_t Size);

} // namespace emu
