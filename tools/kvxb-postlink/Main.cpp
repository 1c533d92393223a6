// kvxb-postlink: the build's last step for every PE image: turns the
// linker's RSDS debug record into the firmware's KVXB record, in place.
//
//   kvxb-postlink IMAGE.efi
#include <cstdio>
#include <string>

#include "tools/pe/Kvxb.h"

int main(int Argc, char **Argv) {
  if (Argc != 2 || Argv[1][0] == '-') {
    std::fprintf(stderr, "usage: kvxb-postlink IMAGE\n");
    return 2;
  }
  std::string Path = Argv[1], Error;
  std::vector<uint8_t> Bytes;
  pe::PeFile Pe;
  if (!pe::ReadFile(Path, &Bytes, &Error) || !pe::PeFile::Parse(std::move(Bytes), &Pe, &Error) ||
      !pe::ConvertToKvxb(&Pe, &Error) || !pe::WriteFile(Path, Pe.Bytes, &Error)) {
    std::fprintf(stderr, "kvxb-postlink: %s: %s\n", Path.c_str(), Error.c_str());
    return 1;
  }
  return 0;
}
