// Mass-storage controllers as PCI functions.
#include "emu/devices/MassStorage.h"

namespace emu {

MassStorageFunction::MassStorageFunction(const MassStorageConfig &C)
    : PciFunction(C.VendorId, C.DeviceId, C.ClassCode), Config_(C) {
  // Every bit of each dword from 0x40 to 0xFF becomes writable, so configuration patches there
  // read back.
  for (uint16_t Offset = kMassStorageDeviceRegisters; Offset < kMassStorageDeviceRegistersEnd;
       Offset += 4)
    SetWritable(Offset, 4, 0xFFFFFFFF);
}

} // namespace emu
