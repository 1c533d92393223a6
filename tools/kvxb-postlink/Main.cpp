// kvxb-postlink: the build's last step for every PE image: turns the
// linker's RSDS debug record into the firmware's KVXB record, in place.
//
//   kvxb-postlink IMAGE.efi
#include <cstdio>
#include <string>

#include "tools/common/CommandLine.h"
#include "tools/common/Text.h"
#include "tools/pe/Kvxb.h"

int main(int Argc, char **Argv) {
  host::Tool T("kvxb-postlink", "Turns the linker's RSDS debug record of a PE image into the "
                                "firmware's KVXB record, in place.");
  std::string Path, Error;
  T.App().add_option("IMAGE", Path, "The image to rewrite")->type_name("IMAGE.efi")->required();
  if (std::optional<int> Status = T.Parse(Argc, Argv))
    return *Status;
  std::vector<uint8_t> Bytes;
  pe::PeFile Pe;
  // A read or write error names its file itself; what the image holds is
  // told under the image's name.
  if (!pe::ReadFile(Path, &Bytes, &Error)) {
    std::fprintf(stderr, "kvxb-postlink: %s\n", Error.c_str());
    return 1;
  }
  if (!pe::PeFile::Parse(std::move(Bytes), &Pe, &Error) || !pe::ConvertToKvxb(&Pe, &Error)) {
    std::fprintf(stderr, "kvxb-postlink: %s: %s\n", host::Printable(Path).c_str(), Error.c_str());
    return 1;
  }
  // A symbolic link to the image stays one: its target is rewritten.
  if (!pe::WriteFile(Path, Pe.Bytes, &Error)) {
    std::fprintf(stderr, "kvxb-postlink: %s\n", Error.c_str());
    return 1;
  }
  return 0;
}
