// te-convert: a PE32+ image in terse-executable (TE) form.
//
//   te-convert IN.efi OUT.te
#include <cstdio>
#include <string>

#include "tools/pe/TeImage.h"

int main(int Argc, char **Argv) {
  if (Argc != 3 || Argv[1][0] == '-') {
    std::fprintf(stderr, "usage: te-convert IN.efi OUT.te\n");
    return 2;
  }
  std::string In = Argv[1], OutPath = Argv[2], Error;
  std::vector<uint8_t> Bytes, Te;
  pe::PeFile Pe;
  if (!pe::ReadFile(In, &Bytes, &Error) || !pe::PeFile::Parse(std::move(Bytes), &Pe, &Error) ||
      !pe::ConvertToTe(Pe, &Te, &Error) || !pe::WriteFile(OutPath, Te, &Error)) {
    std::fprintf(stderr, "te-convert: %s: %s\n", In.c_str(), Error.c_str());
    return 1;
  }
  return 0;
}
