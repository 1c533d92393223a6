// dxe-emu: boots the firmware on the virtual board (see emu/cli/DxeEmu.h).
#include "core/DxeMain.h"
#include "emu/cli/DxeEmu.h"

int main(int Argc, char **Argv) {
  return emu::DxeEmuMain(Argc, Argv, DxeMain);
}
