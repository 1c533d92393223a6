// tiano-encode: compresses a file into a Tiano stream.
//
//   tiano-encode [--standard] INPUT OUTPUT
//
// The Tiano form (5-bit position-set count, large window) by default; with
// --standard the standard algorithm's form, as compression sections of
// type 1 carry it. Exit status: 0 written, 1 the input could not be read or
// encoded or the output written, 2 a bad command line, or an output that is
// the input.
#include <cstdio>
#include <vector>

#include "tools/common/CommandLine.h"
#include "tools/common/HostFile.h"
#include "tools/tiano-encode/TianoEncode.h"

int main(int Argc, char **Argv) {
  host::Tool T("tiano-encode", "Compresses a file into a Tiano stream.");
  bool Standard = false;
  std::string InputPath, OutputPath;
  T.App().add_flag("--standard", Standard,
                   "Write the standard algorithm's form (compression sections of type 1) instead "
                   "of the Tiano form");
  T.App().add_option("INPUT", InputPath, "The file to compress")->required();
  T.App().add_option("OUTPUT", OutputPath, "The stream to write")->required();
  if (std::optional<int> Status = T.Parse(Argc, Argv))
    return *Status;
  uint32_t Version = Standard ? TIANO_VERSION_STANDARD : TIANO_VERSION_TIANO;
  std::vector<uint8_t> Data;
  std::string Why;
  // The stream replaces its file whole: it may not be the input.
  if (!host::CheckOutputIsNoInput(OutputPath, "stream", InputPath, "input", &Why))
    return T.Fail("", Why);
  if (!host::ReadInputFile(InputPath, {"input", host::kMaxToolInputBytes, true}, &Data, &Why)) {
    std::fprintf(stderr, "tiano-encode: %s\n", Why.c_str());
    return 1;
  }
  std::vector<uint8_t> Stream = tiano::Encode(Data.data(), Data.size(), Version);
  if (Stream.empty()) {
    std::fprintf(stderr, "tiano-encode: %s cannot be encoded\n", InputPath.c_str());
    return 1;
  }
  // A stream that cannot be written whole leaves the file there before.
  if (!host::ReplaceOutputFile(OutputPath, "stream", Stream, &Why)) {
    std::fprintf(stderr, "tiano-encode: %s\n", Why.c_str());
    return 1;
  }
  return 0;
}
