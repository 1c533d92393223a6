// Device-path walking: node fields, the step to the next node, end nodes,
// and the size of a whole path or of its first instance. Every walker in
// the firmware goes through these, so that all of them refuse the same
// malformed paths: a node shorter than its four-byte header (a zero length
// would never advance), an end node that claims more than its header (the
// path would run past its end), and a path longer than the caller's bound.
//
//   UINTN Size = GetDevicePathSize(Path);      // end node included; 0: malformed
//   if (Size == 0)
//     return EFI_INVALID_PARAMETER;
//
//   for (const EFI_DEVICE_PATH_PROTOCOL *Node = Path; !IsDevicePathEnd(Node);
//        Node = NextDevicePathNode(Node)) {   // only on a path found valid
//     ...
//   }
#pragma once
#include "uefi/DevicePath.h"
#include "lib/support/Base.h"

inline UINT8 DevicePathType(const EFI_DEVICE_PATH_PROTOCOL *Node) {
  return Node->Type;
}

inline UINT8 DevicePathSubType(const EFI_DEVICE_PATH_PROTOCOL *Node) {
  return Node->SubType;
}

// The node's length field: the whole node, header included.
inline UINTN DevicePathNodeLength(const EFI_DEVICE_PATH_PROTOCOL *Node) {
  return ReadUnaligned16(Node->Length);
}

inline void SetDevicePathNodeLength(EFI_DEVICE_PATH_PROTOCOL *Node, UINT16 Length) {
  WriteUnaligned16(Node->Length, Length);
}

// The node after Node. Only for a node of a path that IsDevicePathValid
// (or a size function) has accepted: it trusts the length field.
inline EFI_DEVICE_PATH_PROTOCOL *NextDevicePathNode(const EFI_DEVICE_PATH_PROTOCOL *Node) {
  return (EFI_DEVICE_PATH_PROTOCOL *)((const UINT8 *)Node + DevicePathNodeLength(Node));
}

// Either end node: of the whole path or of one instance.
inline BOOLEAN IsDevicePathEndType(const EFI_DEVICE_PATH_PROTOCOL *Node) {
  return Node->Type == END_DEVICE_PATH_TYPE ? TRUE : FALSE;
}

inline BOOLEAN IsDevicePathEnd(const EFI_DEVICE_PATH_PROTOCOL *Node) {
  return IsDevicePathEndType(Node) && Node->SubType == END_ENTIRE_DEVICE_PATH_SUBTYPE ? TRUE
                                                                                      : FALSE;
}

inline BOOLEAN IsDevicePathEndInstance(const EFI_DEVICE_PATH_PROTOCOL *Node) {
  return IsDevicePathEndType(Node) && Node->SubType == END_INSTANCE_DEVICE_PATH_SUBTYPE ? TRUE
                                                                                        : FALSE;
}

// Writes an end-of-entire-path node.
void SetDevicePathEndNode(EFI_DEVICE_PATH_PROTOCOL *Node);

// TRUE when DevicePath is not NULL, every node is at least a header long,
// the end-of-entire-path node is exactly a header long, and the whole path
// fits in MaxSize bytes (0: no bound but the address space).
BOOLEAN IsDevicePathValid(const EFI_DEVICE_PATH_PROTOCOL *DevicePath, UINTN MaxSize);

// The size of the whole path in bytes, its end node included; 0 when the
// path is NULL or malformed (as IsDevicePathValid with no bound).
UINTN GetDevicePathSize(const EFI_DEVICE_PATH_PROTOCOL *DevicePath);

// The number of bytes before the first end node of either kind: the first
// instance of a multi-instance path. FALSE when DevicePath is NULL or a
// node before that end is shorter than its header; the walk stops at the
// first end node and never looks past it.
BOOLEAN GetDevicePathFirstInstanceSize(const EFI_DEVICE_PATH_PROTOCOL *DevicePath, UINTN *Size);
