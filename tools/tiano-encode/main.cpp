// tiano-encode: compresses a file into a Tiano stream.
//
//   tiano-encode [--standard] INPUT OUTPUT
//
// The Tiano form (5-bit position-set count, large window) by default; with
// --standard the standard algorithm's form, as compression sections of
// type 1 carry it.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

#include "tools/tiano-encode/TianoEncode.h"

int main(int Argc, char **Argv) {
  uint32_t Version = 2;
  int First = 1;
  if (Argc == 4 && std::strcmp(Argv[1], "--standard") == 0) {
    Version = 1;
    First = 2;
  }
  if (Argc - First != 2) {
    std::fprintf(stderr, "usage: tiano-encode [--standard] INPUT OUTPUT\n");
    return 2;
  }
  std::ifstream In(Argv[First], std::ios::binary);
  if (!In) {
    std::fprintf(stderr, "tiano-encode: cannot read %s\n", Argv[First]);
    return 1;
  }
  std::vector<uint8_t> Data((std::istreambuf_iterator<char>(In)), std::istreambuf_iterator<char>());
  std::vector<uint8_t> Stream = tiano::Encode(Data.data(), Data.size(), Version);
  if (Stream.empty()) {
    std::fprintf(stderr, "tiano-encode: %s cannot be encoded\n", Argv[First]);
    return 1;
  }
  std::ofstream Out(Argv[First + 1], std::ios::binary | std::ios::trunc);
  Out.write((const char *)Stream.data(), (std::streamsize)Stream.size());
  if (!Out.flush()) {
    std::fprintf(stderr, "tiano-encode: cannot write %s\n", Argv[First + 1]);
    return 1;
  }
  return 0;
}
