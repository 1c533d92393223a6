// Little-endian fields of the files the host reads (the chunk list,
// the QIM container, the variable store), taken from bytes the caller has
// checked hold the whole field.
#pragma once

#include <cstdint>
#include <cstring>

namespace host {

inline uint16_t LoadLe16(const uint8_t *P) {
  return (uint16_t)(P[0] | P[1] << 8);
}
inline uint32_t LoadLe32(const uint8_t *P) {
  uint32_t V;
  memcpy(&V, P, sizeof V);
  return V;
}
inline uint64_t LoadLe64(const uint8_t *P) {
  uint64_t V;
  memcpy(&V, P, sizeof V);
  return V;
}

} // namespace host
