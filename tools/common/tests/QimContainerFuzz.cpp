// libFuzzer target: the QIM container parser on any bytes. An accepted
// container must name files whose bytes lie in it, with paths the layout
// allows, and build again into one that parses the same.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "tools/common/QimContainerCodec.h"

using namespace host;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  QimContainer C;
  std::string Why;
  if (!ParseQimContainer(Data, Size, &C, &Why))
    return 0;
  std::vector<QimInputFile> Files;
  for (const QimFile &F : C.Files) {
    if (F.Offset > Size || F.Length > Size - F.Offset || F.Path.empty() || F.Path[0] != u'\\')
      abort();
    Files.push_back(
        {F.Path, std::vector<uint8_t>(Data + F.Offset, Data + F.Offset + F.Length), F.BootOrder});
  }
  std::vector<uint8_t> Again;
  QimContainer Reparsed;
  if (!BuildQimContainer(C.Flags, C.VolumeUuid, Files, &Again, &Why) ||
      !ParseQimContainer(Again.data(), Again.size(), &Reparsed, &Why) ||
      Reparsed.Files.size() != C.Files.size() ||
      memcmp(&Reparsed.VolumeUuid, &C.VolumeUuid, sizeof C.VolumeUuid) != 0)
    abort();
  for (size_t I = 0; I < Files.size(); ++I) {
    const QimFile &F = Reparsed.Files[I];
    if (F.Path != Files[I].Path || F.BootOrder != Files[I].BootOrder ||
        F.Length != Files[I].Bytes.size() ||
        !std::equal(Files[I].Bytes.begin(), Files[I].Bytes.end(), Again.begin() + F.Offset))
      abort();
  }
  (void)QimBootFiles(C);
  return 0;
}
