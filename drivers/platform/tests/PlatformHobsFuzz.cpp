// libFuzzer target: any bytes as the data of each HOB the platform driver
// parses (SMBIOS records, a cache, a processor) and as its PCI patch list.
// Every record handed to the SMBIOS producer must lie inside what it was
// built from and close its string set; every patch must name a register
// inside the configuration space at a width the hardware takes.
//
// The first byte picks the producer's version (bits 0-1: 2.6, 2.7, 3.0,
// 3.5) and whether it refuses every other record (bit 2); the rest is the
// data.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "core/DxeMain.h"
#include "core/ServiceTables.h"
#include "core/tests/FuzzCore.h"
#include "drivers/platform/PciPatches.h"
#include "drivers/platform/SmbiosRecords.h"
#include "hw/PchRegisters.h"
#include "lib/support/Memory.h"
#include "lib/support/SystemTable.h"

namespace {

void Check(bool Condition) {
  if (!Condition)
    abort();
}

// The data the HOB walk reads; a record inside it must end inside it.
const uint8_t *gWindow = nullptr;
size_t gWindowSize = 0;
bool gRefuseEveryOther = false;
uint32_t gAdds = 0;

// The record's size, checked: its formatted area and string set close
// before End.
void CheckRecord(const uint8_t *Record, const uint8_t *End) {
  Check(End - Record >= 4 && Record[1] >= 4 && Record[1] <= End - Record);
  for (const uint8_t *P = Record + Record[1]; P + 1 < End; ++P)
    if (P[0] == 0 && P[1] == 0)
      return;
  abort();
}

EFI_STATUS EFIAPI Add(const EFI_SMBIOS_PROTOCOL *, EFI_HANDLE Producer, EFI_SMBIOS_HANDLE *Handle,
                      EFI_SMBIOS_TABLE_HEADER *Record) {
  Check(Producer == nullptr && Handle != nullptr && *Handle == SMBIOS_HANDLE_PI_RESERVED);
  const uint8_t *R = (const uint8_t *)Record;
  if (R >= gWindow && R < gWindow + gWindowSize)
    CheckRecord(R, gWindow + gWindowSize);
  else
    CheckRecord(R, R + 0x10000); // built by the driver from the HOB
  if (gRefuseEveryOther && ++gAdds % 2 == 0)
    return EFI_OUT_OF_RESOURCES;
  *Handle = (EFI_SMBIOS_HANDLE)(gAdds & 0xFFF);
  return EFI_SUCCESS;
}

EFI_SMBIOS_PROTOCOL gSmbios = {Add, nullptr, nullptr, nullptr, 3, 0};

void CheckPatch(const PCI_PATCH *Patch, VOID *) {
  Check(Patch->Width == 1 || Patch->Width == 2 || Patch->Width == 4);
  Check(Patch->Address >= PCI_EXPRESS_BASE &&
        Patch->Address + Patch->Width <= PCI_EXPRESS_BASE + PCI_EXPRESS_SIZE);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzzcore::StartCore(false);
  SetSystemTableGlobals(gDxeCoreImageHandle, gDxeCoreST);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  if (Size == 0)
    return 0;
  static const uint8_t kVersions[4][2] = {{2, 6}, {2, 7}, {3, 0}, {3, 5}};
  gSmbios.MajorVersion = kVersions[Data[0] & 3][0];
  gSmbios.MinorVersion = kVersions[Data[0] & 3][1];
  gRefuseEveryOther = (Data[0] & 4) != 0;
  gAdds = 0;
  gWindow = Data + 1;
  gWindowSize = Size - 1;

  AddSmbiosRecordsFromHob(&gSmbios, gWindow, gWindowSize);
  SetMem16(CacheHandleTable, sizeof CacheHandleTable, SMBIOS_HANDLE_NONE);
  AddCacheInfoRecordFromHob(&gSmbios, gWindow, gWindowSize);
  AddProcessorInfoRecordFromHob(&gSmbios, gWindow, gWindowSize, 3600);
  ForEachPciPatch(gWindow, gWindowSize, CheckPatch, nullptr);
  return 0;
}
