// The SATA port list of the platform data: a count, then that many port
// numbers, in a blob another module provides.
#include "drivers/chipset/ChipsetDxe.h"
#include "lib/support/Base.h"

namespace {
constexpr UINTN kMaxPorts = SATA_PORT_LIST_SIZE - 1;
constexpr UINT8 kNoPort = 0xFF;
} // namespace

UINT32 SataPortsListed(const UINT8 *Blob, UINTN Size) {
  if (Blob == nullptr || Size == 0)
    return 0;
  // Only the entries the blob holds, and never more than its room: a count
  // above either would read bytes nobody wrote.
  UINTN Count = MIN(MIN((UINTN)Blob[0], Size - 1), kMaxPorts);
  UINT32 Listed = 0;
  for (UINTN I = 0; I < Count; ++I) {
    UINT8 Port = Blob[1 + I];
    if (Port != kNoPort && Port < 32)
      Listed |= 1u << Port;
  }
  return Listed;
}
