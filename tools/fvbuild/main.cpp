// fvbuild: builds a firmware volume from a manifest (see Manifest.h).
//
//   fvbuild MANIFEST OUTPUT
//
// Exit status: 0 written, 1 the manifest or the volume was refused, 2 a
// bad command line, or an output that is the manifest or a file it names.
#include <cstdio>
#include <string>

#include "tools/common/CommandLine.h"
#include "tools/common/HostFile.h"
#include "tools/fvbuild/Manifest.h"

int main(int Argc, char **Argv) {
  host::Tool T("fvbuild", "Builds a firmware volume from a manifest (format: "
                          "tools/fvbuild/Manifest.h).");
  std::string ManifestPath, OutputPath;
  T.App().add_option("MANIFEST", ManifestPath, "The manifest")->required();
  T.App().add_option("OUTPUT", OutputPath, "The volume to write")->required();
  if (std::optional<int> Status = T.Parse(Argc, Argv))
    return *Status;
  fvbuild::Volume Volume;
  fvbuild::Bytes Image;
  std::string Error;
  // The volume replaces its file whole: it may be neither the manifest nor
  // a file it names, each checked before it is read.
  bool OutputIsInput = false;
  auto NotTheOutput = [&](const std::string &Path, const char *What, std::string *Why) {
    OutputIsInput = !host::CheckOutputIsNoInput(OutputPath, "volume", Path, What, Why);
    return !OutputIsInput;
  };
  if (!fvbuild::ParseManifest(ManifestPath, &Volume, &Error, NotTheOutput) ||
      !fvbuild::BuildVolume(Volume, &Image, &Error)) {
    if (OutputIsInput)
      return T.Fail("", Error);
    std::fprintf(stderr, "fvbuild: %s\n", Error.c_str());
    return 1;
  }
  // A volume that cannot be written whole leaves the one there before.
  if (!host::ReplaceOutputFile(OutputPath, "volume", Image, &Error)) {
    std::fprintf(stderr, "fvbuild: %s\n", Error.c_str());
    return 1;
  }
  return 0;
}
