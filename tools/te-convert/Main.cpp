// te-convert: a PE32+ image in terse-executable (TE) form.
//
//   te-convert IN.efi OUT.te
#include <cstdio>
#include <string>

#include "tools/common/CommandLine.h"
#include "tools/common/HostFile.h"
#include "tools/common/Text.h"
#include "tools/pe/TeImage.h"

int main(int Argc, char **Argv) {
  host::Tool T("te-convert", "Writes a PE32+ image in terse-executable (TE) form.");
  std::string In, OutPath, Error;
  T.App().add_option("IN", In, "The PE32+ image")->type_name("IN.efi")->required();
  T.App().add_option("OUT", OutPath, "The TE image to write")->type_name("OUT.te")->required();
  if (std::optional<int> Status = T.Parse(Argc, Argv))
    return *Status;
  // The TE image replaces its file whole: it may not be the PE image.
  if (!host::CheckOutputIsNoInput(OutPath, "TE image", In, "PE image", &Error))
    return T.Fail("", Error);
  std::vector<uint8_t> Bytes, Te;
  pe::PeFile Pe;
  // A read or write error names its file itself; what the image holds is
  // told under the image's name.
  if (!pe::ReadFile(In, &Bytes, &Error, "PE image")) {
    std::fprintf(stderr, "te-convert: %s\n", Error.c_str());
    return 1;
  }
  if (!pe::PeFile::Parse(std::move(Bytes), &Pe, &Error) || !pe::ConvertToTe(Pe, &Te, &Error)) {
    std::fprintf(stderr, "te-convert: %s: %s\n", host::Printable(In).c_str(), Error.c_str());
    return 1;
  }
  if (!pe::WriteFile(OutPath, Te, &Error, "TE image")) {
    std::fprintf(stderr, "te-convert: %s\n", Error.c_str());
    return 1;
  }
  return 0;
}
