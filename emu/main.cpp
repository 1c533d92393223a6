// dxe-emu: boots the firmware on the virtual board.
//
//   dxe-emu boot [--board FILE] [--fv FILE]... [--com1 none|stdio|tcp:PORT] [--trace]
//
// The exit status says how the run ended (see emu::Outcome); one line on
// standard error says it in words.
#include <cstdio>
#include <cstring>
#include <string>

#include "core/DxeMain.h"
#include "emu/machine/Board.h"
#include "emu/machine/Machine.h"
#include "emu/prephase/Prephase.h"

namespace {

int Usage() {
  fprintf(stderr, "usage: dxe-emu boot [--board FILE] [--fv FILE]... "
                  "[--com1 none|stdio|tcp:PORT] [--trace]\n");
  return (int)emu::Outcome::Config;
}

} // namespace

int main(int Argc, char **Argv) {
  if (Argc < 2 || strcmp(Argv[1], "boot") != 0)
    return Usage();
  emu::Board B;
  std::string Error;
  std::vector<std::string> Volumes;
  std::string Com1;
  bool Trace = false;
  for (int I = 2; I < Argc; ++I) {
    std::string A = Argv[I];
    bool HasValue = I + 1 < Argc;
    if (A == "--board" && HasValue) {
      if (!emu::LoadBoardFile(Argv[++I], &B, &Error)) {
        fprintf(stderr, "dxe-emu: %s\n", Error.c_str());
        return (int)emu::Outcome::Config;
      }
    } else if (A == "--fv" && HasValue) {
      Volumes.push_back(Argv[++I]);
    } else if (A == "--com1" && HasValue) {
      Com1 = Argv[++I];
    } else if (A == "--trace") {
      Trace = true;
    } else {
      return Usage();
    }
  }
  if (!Volumes.empty())
    B.FirmwareVolumes = Volumes;
  if (!Com1.empty() && !emu::ParseBoard("Com1 = " + Com1, "--com1", &B, &Error)) {
    fprintf(stderr, "dxe-emu: %s\n", Error.c_str());
    return (int)emu::Outcome::Config;
  }
  if (Trace)
    B.Trace = true;

  emu::Machine &M = emu::Machine::Create(B.TscHz);
  M.SetTracing(B.Trace);
  if (emu::TryInstallBoardDevices(M, B, &Error) == nullptr) {
    fprintf(stderr, "dxe-emu: %s\n", Error.c_str());
    return (int)emu::Outcome::Config;
  }
  emu::RunResult R = emu::BootBoard(M, B, DxeMain);
  fprintf(stderr, "dxe-emu: %s: %s\n", emu::OutcomeName(R.Kind), R.Message.c_str());
  return (int)R.Kind;
}
