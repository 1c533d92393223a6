// libFuzzer target for what the chipset driver reads from other modules:
// the earlier phase's HOBs (configuration, NVS records, pending reset), the
// policy protocols' config-block tables and the SATA port-list blob. The
// first byte picks the reader; the rest is the input, in a buffer of
// exactly its size, so that any read past it is caught.
#include <cstdint>
#include <cstring>
#include <vector>

#include "drivers/chipset/ChipsetDxe.h"
#include "uefi/PiHob.h"

namespace {

constexpr EFI_GUID kSomeBlock = {0xA, 0, 0, {0, 0, 0, 0, 0, 0, 0, 1}};

// A GUID HOB of exactly the header and Data.
std::vector<uint8_t> GuidHob(const EFI_GUID &Name, const uint8_t *Data, size_t Size) {
  size_t Length = sizeof(EFI_HOB_GUID_TYPE) + Size;
  if (Length > 0xFFF8)
    Length = 0xFFF8;
  std::vector<uint8_t> Hob(Length);
  EFI_HOB_GUID_TYPE Header = {{EFI_HOB_TYPE_GUID_EXTENSION, (UINT16)Length, 0}, Name};
  std::memcpy(Hob.data(), &Header, sizeof Header);
  if (Length > sizeof Header)
    std::memcpy(Hob.data() + sizeof Header, Data, Length - sizeof Header);
  return Hob;
}

void Hobs(uint8_t Which, const uint8_t *Data, size_t Size) {
  if (Which == 0) {
    std::vector<uint8_t> Hob = GuidHob(gChipsetConfigHobGuid, Data, Size);
    UINT8 Whole[CHIPSET_CONFIG_SIZE];
    const UINT8 *Config = AcceptChipsetConfigHob(Hob.data(), Whole);
    if (Config != nullptr) {
      for (int I = 0; I < 12; ++I)
        DeviceInterrupt(Config, (UINT8)(0x15 + I), (UINT8)(I & 7));
    }
  } else if (Which == 1) {
    std::vector<uint8_t> Hob = GuidHob(gNvsRecordsHobGuid, Data, Size);
    CHIPSET_NVS_AREA Area;
    CopyNvsRecords(Hob.data(), &Area);
  } else {
    std::vector<uint8_t> Hob = GuidHob(gPendingResetHobGuid, Data, Size);
    UINT32 Type;
    BOOLEAN Global;
    ReadPendingReset(Hob.data(), &Type, &Global);
  }
}

// The table's own total size may claim more than there is: it is clamped
// to the buffer, as the provider's memory would end there.
void PolicyTable(const uint8_t *Data, size_t Size) {
  std::vector<uint8_t> Table(Data, Data + Size);
  if (Table.size() < sizeof(CONFIG_BLOCK_TABLE_HEADER))
    Table.resize(sizeof(CONFIG_BLOCK_TABLE_HEADER));
  UINT16 Total;
  std::memcpy(&Total, &Table[2], 2);
  if (Total > Table.size())
    Total = (UINT16)Table.size();
  std::memcpy(&Table[2], &Total, 2);
  // A name the input itself carries, when it is long enough to carry one.
  EFI_GUID Wanted = kSomeBlock;
  if (Table.size() >= 0x24 + 0x18)
    std::memcpy(&Wanted, &Table[0x24 + 8], sizeof Wanted);
  VOID *Block = nullptr;
  if (FindPolicyConfigBlock(Table.data(), &Wanted, &Block) == EFI_SUCCESS) {
    UINT8 Field[8];
    for (UINT32 Offset = 0x18; Offset < 0x40; Offset += 4)
      ReadPolicyBlockField(Block, Offset, 8, Field);
  }
  FindPolicyConfigBlock(Table.data(), &kSomeBlock, &Block);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  if (Size == 0)
    return 0;
  uint8_t Which = Data[0] % 5;
  std::vector<uint8_t> Input(Data + 1, Data + Size);
  if (Which < 3)
    Hobs(Which, Input.data(), Input.size());
  else if (Which == 3)
    PolicyTable(Input.data(), Input.size());
  else
    SataPortsListed(Input.data(), Input.size());
  return 0;
}
