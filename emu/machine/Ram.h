// The board's RAM: real host memory mapped at fixed addresses below 4 GiB,
// so that a physical address is a pointer.
#pragma once
#include <cstdint>
#include <string>

namespace emu {

// Whether [Base, Base + Size) can become the board's RAM in this process:
// page aligned, below 4 GiB, at or above the lowest address the kernel lets
// a program map, clear of the program's own code and data, of
// AddressSanitizer's shadow memory (in a sanitized build) and of anything
// else already mapped. The message names the ranges involved.
bool CheckRamPlacement(uint64_t Base, uint64_t Size, std::string *Error);

// Maps [Base, Base + Size) readable, writable and executable, after
// CheckRamPlacement. Fails, with its message, when any of it is taken.
//
// Also maps read-only zero pages in the megabyte below RAM and in the
// megabyte below this program's image, where free: the backtrace looks
// for an image header up to a megabyte below each return address, and a
// scan from an image at the bottom of RAM or from the native core must
// find memory there, as it would on the board. The native firmware's code
// becomes writable too, as RAM is, so that a software breakpoint can be
// placed in it.
bool MapRam(uint64_t Base, uint64_t Size, std::string *Error);
void UnmapRam(uint64_t Base, uint64_t Size);

// Makes the pages of [Base, Base + Size) (page aligned) read-only, as flash
// is to the firmware: a write faults. FALSE when the host refuses.
bool WriteProtectRam(uint64_t Base, uint64_t Size);

} // namespace emu
