// The dxe-emu program, with the firmware entry it boots as a parameter:
// the real program passes DxeMain; tests build the same program around a
// firmware of their own.
//
//   int main(int Argc, char **Argv) { return emu::DxeEmuMain(Argc, Argv, DxeMain); }
#pragma once
#include "emu/prephase/Prephase.h"

namespace emu {

// Parses the command line, runs the command and returns the exit status:
// one of the outcomes of emu/machine/Outcome.h (0 also after --help and
// --version). No C++ exception leaves it.
int DxeEmuMain(int Argc, char **Argv, DxeEntryPoint Entry);

} // namespace emu
