// Device paths as bytes, for tests that hand the firmware paths of any
// shape, well-formed or not.
//
//   Bytes Path = Cat({Node(1, 1, {0x0, 0x1F}), FilePath(u"\\EFI\\App.efi"), End()});
//   Bytes Short = Node(3, 0x16, Le(5, 8), 3);      // a length field that says 3
#pragma once
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "uefi/DevicePath.h"

namespace devicepathbytes {

using Bytes = std::vector<uint8_t>;

// Little-endian field bytes.
inline Bytes Le(uint64_t Value, int Size) {
  Bytes B;
  for (int I = 0; I < Size; ++I)
    B.push_back((uint8_t)(Value >> (8 * I)));
  return B;
}

inline Bytes Cat(std::initializer_list<Bytes> Parts) {
  Bytes Out;
  for (const Bytes &P : Parts)
    Out.insert(Out.end(), P.begin(), P.end());
  return Out;
}

inline Bytes GuidBytes(const EFI_GUID &G) {
  return Bytes((const uint8_t *)&G, (const uint8_t *)&G + sizeof G);
}

// A node whose length field says Length (default: header + body).
inline Bytes Node(uint8_t Type, uint8_t SubType, const Bytes &Body, int Length = -1) {
  uint16_t L = Length < 0 ? (uint16_t)(4 + Body.size()) : (uint16_t)Length;
  return Cat({{Type, SubType, (uint8_t)L, (uint8_t)(L >> 8)}, Body});
}

inline Bytes End() {
  return Node(END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, {});
}

inline Bytes EndInstance() {
  return Node(END_DEVICE_PATH_TYPE, END_INSTANCE_DEVICE_PATH_SUBTYPE, {});
}

// A name as UCS-2 with its terminator.
inline Bytes FileName(const std::u16string &Name) {
  Bytes B;
  for (char16_t C : Name + u'\0') {
    B.push_back((uint8_t)C);
    B.push_back((uint8_t)(C >> 8));
  }
  return B;
}

// A file-path node holding Name.
inline Bytes FilePath(const std::u16string &Name) {
  return Node(MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, FileName(Name));
}

} // namespace devicepathbytes
