// Device-path size and validity. Device paths come from drivers, images
// and callers of the boot services, never from the firmware itself, so
// every walk checks each node before it steps over it.
#include "lib/support/DevicePath.h"

#include "lib/support/SafeInt.h"

void SetDevicePathEndNode(EFI_DEVICE_PATH_PROTOCOL *Node) {
  Node->Type = END_DEVICE_PATH_TYPE;
  Node->SubType = END_ENTIRE_DEVICE_PATH_SUBTYPE;
  SetDevicePathNodeLength(Node, (UINT16)END_DEVICE_PATH_LENGTH);
}

namespace {

// Walks to the first node for which Stop is TRUE and reports the bytes
// before it. FALSE on a node shorter than its header (the walk would not
// advance) or when the bytes before the stop node, with its header, would
// pass MaxSize (0: no bound).
template <typename StopFn>
BOOLEAN WalkTo(const EFI_DEVICE_PATH_PROTOCOL *DevicePath, UINTN MaxSize, StopFn Stop,
               UINTN *Before) {
  if (DevicePath == nullptr)
    return FALSE;
  UINTN Limit = MaxSize != 0 ? MaxSize : MAX_UINTN;
  UINTN Offset = 0;
  const UINT8 *Start = (const UINT8 *)DevicePath;
  for (;;) {
    // The header itself must lie inside the bound before it is read.
    if (Limit < END_DEVICE_PATH_LENGTH || Offset > Limit - END_DEVICE_PATH_LENGTH)
      return FALSE;
    const EFI_DEVICE_PATH_PROTOCOL *Node = (const EFI_DEVICE_PATH_PROTOCOL *)(Start + Offset);
    if (Stop(Node)) {
      *Before = Offset;
      return TRUE;
    }
    UINTN Length = DevicePathNodeLength(Node);
    // A node shorter than its header: a zero length loops for ever, a
    // shorter one lands inside the header.
    if (Length < END_DEVICE_PATH_LENGTH)
      return FALSE;
    if (!SafeAdd(Offset, Length, &Offset))
      return FALSE;
  }
}

// The size of the whole path: the walk to its end node, which must be
// exactly a header long (a longer one would make the size take in bytes
// that lie past the path's end).
BOOLEAN WholePathSize(const EFI_DEVICE_PATH_PROTOCOL *DevicePath, UINTN MaxSize, UINTN *Size) {
  UINTN Before;
  if (!WalkTo(DevicePath, MaxSize, IsDevicePathEnd, &Before))
    return FALSE;
  const EFI_DEVICE_PATH_PROTOCOL *End =
      (const EFI_DEVICE_PATH_PROTOCOL *)((const UINT8 *)DevicePath + Before);
  if (DevicePathNodeLength(End) != END_DEVICE_PATH_LENGTH)
    return FALSE;
  // WalkTo checked that the end header lies inside the bound.
  *Size = Before + END_DEVICE_PATH_LENGTH;
  return TRUE;
}

} // namespace

BOOLEAN IsDevicePathValid(const EFI_DEVICE_PATH_PROTOCOL *DevicePath, UINTN MaxSize) {
  UINTN Size;
  return WholePathSize(DevicePath, MaxSize, &Size);
}

UINTN GetDevicePathSize(const EFI_DEVICE_PATH_PROTOCOL *DevicePath) {
  UINTN Size;
  return WholePathSize(DevicePath, 0, &Size) ? Size : 0;
}

BOOLEAN GetDevicePathFirstInstanceSize(const EFI_DEVICE_PATH_PROTOCOL *DevicePath, UINTN *Size) {
  return WalkTo(DevicePath, 0, IsDevicePathEndType, Size);
}
