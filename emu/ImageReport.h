// After a run: the images the core knows of, as a debugger finds them (the
// debug-image-info table and the image-UUID table), and the handles of the
// core's image protocols.
#pragma once
#include <cstdint>

namespace emu {

// Prints them on standard error; nothing when the core never published its
// tables or the run ended inside the handle database. Names the image-UUID
// table points to are read only inside the board's RAM.
void PrintImageReport(uint64_t RamBase, uint64_t RamSize);

} // namespace emu
