// After a run: the images the core knows of, as a debugger finds them (the
// debug-image-info table), and the handles of the core's image protocols.
#pragma once

namespace emu {

// Prints both on standard error; nothing when the core never published
// its table or the run ended inside the handle database.
void PrintImageReport();

} // namespace emu
