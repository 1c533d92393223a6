// fvbuild: builds a firmware volume from a manifest (see Manifest.h).
//
//   fvbuild MANIFEST OUTPUT
#include <cstdio>
#include <fstream>
#include <string>

#include "tools/fvbuild/Manifest.h"

int main(int Argc, char **Argv) {
  if (Argc != 3) {
    std::fprintf(stderr, "usage: fvbuild MANIFEST OUTPUT\n");
    return 2;
  }
  fvbuild::Volume Volume;
  fvbuild::Bytes Image;
  std::string Error;
  if (!fvbuild::ParseManifest(Argv[1], &Volume, &Error) ||
      !fvbuild::BuildVolume(Volume, &Image, &Error)) {
    std::fprintf(stderr, "fvbuild: %s\n", Error.c_str());
    return 1;
  }
  std::ofstream Out(Argv[2], std::ios::binary | std::ios::trunc);
  Out.write((const char *)Image.data(), (std::streamsize)Image.size());
  if (!Out.flush()) {
    std::fprintf(stderr, "fvbuild: cannot write %s\n", Argv[2]);
    return 1;
  }
  return 0;
}
