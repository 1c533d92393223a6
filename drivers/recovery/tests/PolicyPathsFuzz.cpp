// libFuzzer target: the driver's readings of device paths handed to it, on
// any path bytes. The bytes are a path (an end node added) when they form
// one; its file-path names become the folder text as the policy check puts
// them together, the folder is cut and read for a UUID, and the path's
// nodes are matched against each other as the mount matches volumes.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "drivers/recovery/RecoveryImageBoot.h"
#include "lib/support/DevicePath.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  std::vector<uint8_t> Bytes(Data, Data + Size);
  Bytes.insert(Bytes.end(), {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0});
  const auto *Path = (const EFI_DEVICE_PATH_PROTOCOL *)Bytes.data();
  // An exact-size copy, so that any read past the path is caught.
  if (!IsDevicePathValid(Path, Bytes.size()))
    return 0;

  UINTN Capacity = Bytes.size() / sizeof(CHAR16) + 2;
  std::vector<CHAR16> Text(Capacity);
  UINTN Length = 0;
  for (const EFI_DEVICE_PATH_PROTOCOL *Node = Path; !IsDevicePathEnd(Node);
       Node = NextDevicePathNode(Node)) {
    if (DevicePathType(Node) == MEDIA_DEVICE_PATH && DevicePathSubType(Node) == MEDIA_FILEPATH_DP) {
      UINTN Start = 0;
      Length = AppendFilePathName(Text.data(), Length, Capacity - 1, Node, &Start);
      if (Start > Length)
        abort();
    }
  }
  if (Length >= Capacity)
    abort();
  UINTN Folder = CutAtLastBackslash(Text.data(), Length);
  if (Folder > Length)
    abort();
  EFI_GUID Uuid = {};
  FolderNamesUuid(Text.data(), Folder, &Uuid);

  UINTN Nodes = DevicePathNodeCount(Path);
  if (!DevicePathBeginsWith(Path, Path, Nodes))
    abort(); // a path always begins with itself
  const EFI_DEVICE_PATH_PROTOCOL *Second = Nodes > 0 ? NextDevicePathNode(Path) : Path;
  DevicePathBeginsWith(Second, Path, Nodes);
  DevicePathBeginsWith(Path, Second, Nodes);
  for (const EFI_DEVICE_PATH_PROTOCOL *Node = Path; !IsDevicePathEndType(Node);
       Node = NextDevicePathNode(Node))
    DevicePathNodesMatch(Node, Path);
  return 0;
}
