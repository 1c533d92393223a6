// dxe-emu around the outcome tests' firmware.
#include "emu/cli/DxeEmu.h"
#include "emu/cli/tests/OutcomeFirmware.h"

int main(int Argc, char **Argv) {
  return emu::DxeEmuMain(Argc, Argv, OutcomeFirmwareEntry);
}
