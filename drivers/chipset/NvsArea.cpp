// The filling of the chipset's ACPI NVS area at EndOfDxe: what the chipset's
// ACPI code needs to know of the Serial-IO controllers, the root ports,
// the PMC, the eMMC, the processor and the configuration.
#include "drivers/chipset/ChipsetDxe.h"
#include "hw/AcpiPmRegisters.h"
#include "hw/PchRegisters.h"
#include "lib/hal/Hal.h"
#include "lib/pch/PchInfo.h"
#include "lib/support/Base.h"
#include "lib/support/Memory.h"

namespace {

constexpr UINT16 kPchGeneration = 3;
// kByte0F0 and kBase0xFE600000 are opaque: values the chipset's ACPI code
// expects in those fields, with a meaning of its own.
constexpr UINT8 kByte0F0 = 1;
constexpr UINT32 kHpetBase = 0xFED00000;
constexpr UINT32 kBase0xFE600000 = 0xFE600000;
constexpr UINT32 kRootPortsH = 24;
constexpr UINT32 kRootPortsLp = 16;
constexpr UINT32 kRootPortsPerController = 4;
constexpr UINT32 kIndexI2c4 = 4;

// The PCIe controllers: the root ports' device, the controller's sideband
// port, and the index of its first root port.
struct PCIE_CONTROLLER_MAP {
  UINT8 RootPortDevice;
  UINT8 SidebandPortId;
  UINT8 FirstPortIndex;
};
constexpr PCIE_CONTROLLER_MAP PcieControllerMapTable[6] = {
    {0x1C, 0x80, 0},  {0x1C, 0x81, 4},  {0x1D, 0x82, 8},
    {0x1D, 0x83, 12}, {0x1B, 0x84, 16}, {0x1B, 0x85, 20},
};

// Rows {Value, Extra, Key, unused, 0}: what each 4-bit key of PWRM 0x1920
// stands for, one table for the LP PCH and one for every other series.
struct PMC_NIBBLE_MAP_ROW {
  UINT32 Value;
  UINT8 Extra;
  UINT8 Key;
  UINT8 Unused;
  UINT8 Zero;
};
static_assert(sizeof(PMC_NIBBLE_MAP_ROW) == 8);
constexpr PMC_NIBBLE_MAP_ROW PmcNibbleMapLp[13] = {
    {0x400, 0, 0, 0, 0},  {0x401, 0, 1, 0, 0}, {0x402, 0, 13, 0, 0}, {0x403, 0, 4, 0, 0},
    {0x404, 0, 14, 0, 0}, {0x405, 0, 5, 0, 0}, {0x406, 0, 2, 0, 0},  {0x407, 0, 6, 0, 0},
    {0x408, 0, 10, 0, 0}, {0x409, 0, 7, 0, 0}, {0x40A, 0, 3, 0, 0},  {0x40B, 0, 11, 0, 0},
    {0x40D, 0, 15, 0, 0},
};
constexpr PMC_NIBBLE_MAP_ROW PmcNibbleMapOther[13] = {
    {0x300, 0, 0, 0, 0},  {0x301, 0, 1, 0, 0},  {0x302, 0, 2, 0, 0}, {0x303, 0, 3, 0, 0},
    {0x304, 0, 10, 0, 0}, {0x305, 0, 11, 0, 0}, {0x306, 0, 4, 0, 0}, {0x307, 0, 9, 0, 0},
    {0x308, 0, 12, 0, 0}, {0x309, 0, 13, 0, 0}, {0x30A, 0, 8, 0, 0}, {0x30B, 0, 7, 0, 0},
    {0x30C, 0, 5, 0, 0},
};

// The processor classes the ACPI code tells apart, by the family-model
// signature of CPUID leaf 1 and the host bridge's device id.
constexpr UINT32 kSignatureMask = 0x0FFF0FF0;
constexpr UINT32 kSignatureDesktop = 0x906E0;
constexpr UINT32 kSignatureMobile = 0x806E0;
constexpr UINT16 kDesktopClass1[] = {0x3E0F, 0x3E18, 0x3E1F, 0x3E30, 0x3E31, 0x3E32,
                                     0x3E33, 0x3EC2, 0x3EC6, 0x3ECA, 0x5918, 0x591F};
constexpr UINT16 kDesktopClass3[] = {0x3E10, 0x3E12, 0x3E20, 0x3EC4, 0x5910};
constexpr UINT16 kMobileClass0[] = {0x3E34, 0x3E35, 0x3E36, 0x3ECC, 0x3ED0, 0x5904};
constexpr UINT8 kClassOther = 4;

template <UINTN N> BOOLEAN Listed(const UINT16 (&List)[N], UINT16 Id) {
  for (UINT16 Entry : List)
    if (Entry == Id)
      return TRUE;
  return FALSE;
}

UINT8 ProcessorClass(void) {
  UINT32 Eax, Ebx, Ecx, Edx;
  AsmCpuid(1, &Eax, &Ebx, &Ecx, &Edx);
  UINT32 Signature = Eax & kSignatureMask;
  UINT16 HostBridge = MmioRead16(
      PciEcamAddress(0, PCH_HOST_BRIDGE_DEVICE, PCH_HOST_BRIDGE_FUNCTION, PCI_DEVICE_ID));
  if (Signature == kSignatureDesktop)
    return Listed(kDesktopClass1, HostBridge)   ? 1
           : Listed(kDesktopClass3, HostBridge) ? 3
                                                : kClassOther;
  if (Signature == kSignatureMobile)
    return Listed(kMobileClass0, HostBridge) ? 0 : kClassOther;
  return kClassOther;
}

const PMC_NIBBLE_MAP_ROW *FindNibbleRow(UINT8 Key, BOOLEAN Lp) {
  const PMC_NIBBLE_MAP_ROW *Rows = Lp ? PmcNibbleMapLp : PmcNibbleMapOther;
  for (UINTN R = 0; R < 13; ++R)
    if (Rows[R].Key == Key)
      return &Rows[R];
  return nullptr;
}

UINT32 RootPortCount(void) {
  return GetPchSeries() == PCH_SERIES_LP ? kRootPortsLp : kRootPortsH;
}

void FillSerialIo(CHIPSET_NVS_AREA *Nvs) {
  for (UINT32 I = 0; I < SERIAL_IO_COUNT; ++I) {
    const SERIAL_IO_DEVICE &L = SerialIoDeviceTable[I];
    Nvs->SerialIoMode[I] = SerialIoMode(I);
    Nvs->SerialIoInterrupt[I] = DeviceInterrupt(gChipset.Config, L.Device, L.Function);
    WriteUnaligned64(&Nvs->SerialIoBar0[I],
                     (UINT32)GetSerialIoDeviceAddress(I, SERIAL_IO_ADDRESS_BAR0));
    WriteUnaligned64(&Nvs->SerialIoBar1[I],
                     (UINT32)GetSerialIoDeviceAddress(I, SERIAL_IO_ADDRESS_CONFIG));
  }
  // The H PCH has no I2C4 and I2C5, whatever the configuration says.
  if (GetPchSeries() == PCH_SERIES_H)
    WriteUnaligned16(&Nvs->SerialIoMode[kIndexI2c4], 0);
}

void FillRootPorts(CHIPSET_NVS_AREA *Nvs) {
  for (UINT32 N = 0; N < RootPortCount(); ++N) {
    const PCIE_CONTROLLER_MAP &C = PcieControllerMapTable[N / kRootPortsPerController];
    UINT32 Map = MmioRead32(SIDEBAND_ADDRESS(C.SidebandPortId, 0));
    UINT32 Function = (Map >> (4 * (N - C.FirstPortIndex))) & 7;
    WriteUnaligned32(&Nvs->RootPortAddress[N], (UINT32)C.RootPortDevice << 16 | Function);
    UINT32 Record = CHIPSET_CONFIG_ROOT_PORTS + CHIPSET_CONFIG_ROOT_PORT_STRIDE * N;
    WriteUnaligned16(&Nvs->RootPortWord2[N], ConfigRead16(Record + CHIPSET_CONFIG_ROOT_PORT_WORD2));
    WriteUnaligned16(&Nvs->RootPortWord4[N], ConfigRead16(Record + CHIPSET_CONFIG_ROOT_PORT_WORD4));
  }
}

// The three keys of PWRM 0x1920; the six bytes stay 0 unless all are known.
void FillPmcNibbles(CHIPSET_NVS_AREA *Nvs) {
  UINT32 Keys = MmioRead32(PCH_PWRM_BASE + PWRM_NIBBLES);
  BOOLEAN Lp = GetPchSeries() == PCH_SERIES_LP;
  const PMC_NIBBLE_MAP_ROW *Rows[3];
  for (UINT32 K = 0; K < 3; ++K) {
    Rows[K] = FindNibbleRow((UINT8)((Keys >> (4 * K)) & 0xF), Lp);
    if (Rows[K] == nullptr)
      return;
  }
  for (UINT32 K = 0; K < 3; ++K) {
    Nvs->PmcNibbleValue[K] = (UINT8)Rows[K]->Value;
    Nvs->PmcNibbleExtra[K] = Rows[K]->Extra;
  }
}

// 1 when the SPI controller describes a region (its descriptor word is not
// 0x7FFF), unless PWRM 0x1E44 bit 0 says otherwise.
UINT8 SpiFlag(void) {
  if ((MmioRead32(PCH_PWRM_BASE + PWRM_1E44) & 1) != 0)
    return 0;
  UINT32 Bar = MmioRead32(PciEcamAddress(0, PCH_SPI_DEVICE, PCH_SPI_FUNCTION, PCI_BAR0)) &
               PCI_BAR_ADDRESS_MASK;
  return MmioRead32(Bar + SPI_DESCRIPTOR_WORD) != 0x7FFF ? 1 : 0;
}

UINT8 Byte6F4(void) {
  constexpr UINT32 kPmcAuxBit24 = 1u << 24;
  UINT8 Value = ConfigRead8(CHIPSET_CONFIG_BYTE_6F4) & 3;
  if (MmioRead32(PCH_PMC_AUX_BASE) != 0xFFFFFFFF &&
      (MmioRead32(PCH_PMC_AUX_E0) & kPmcAuxBit24) != 0)
    Value = 2;
  return Value;
}

// The eMMC's HS400 driver strength as the ACPI code numbers it.
UINT8 EmmcDriverStrength(UINT32 Emmc) {
  UINT32 Selection = (Emmc >> 5) & 7;
  return Selection == 0 ? 1 : Selection == 1 ? 4 : 0;
}

} // namespace

void FillChipsetNvsArea(void) {
  CHIPSET_NVS_AREA *Nvs = gChipset.NvsProtocol.Area;
  if (Nvs == nullptr)
    return;
  FillSerialIo(Nvs);
  Nvs->ConfigByte560Bit0 = ConfigRead8(CHIPSET_CONFIG_BYTE_560) & 1;

  const VOID *Aux = LocatePolicyConfigBlock(&gAuxPolicyProtocolGuid, &gAuxPolicyBlockGuid);
  UINT32 *AuxDword = nullptr;
  UINT32 AuxValue = 0;
  if (ReadPolicyBlockField(Aux, AUX_POLICY_DWORD_POINTER, sizeof AuxDword, &AuxDword) &&
      AuxDword != nullptr)
    AuxValue = *AuxDword;
  WriteUnaligned32(&Nvs->AuxPolicyDword, AuxValue);

  const VOID *Acpi =
      LocatePolicyConfigBlock(&gChipsetPolicyProtocolGuid, &gChipsetAcpiConfigBlockGuid);
  FillRootPorts(Nvs);

  WriteUnaligned16(&Nvs->PchSeries, GetPchSeries());
  WriteUnaligned16(&Nvs->PchGeneration, kPchGeneration);
  WriteUnaligned16(&Nvs->LpcRevision, GetLpcRevision());
  Nvs->Byte0F0 = kByte0F0;
  WriteUnaligned32(&Nvs->HpetBase, kHpetBase);
  WriteUnaligned32(&Nvs->SidebandBase, PCH_SIDEBAND_BASE);
  WriteUnaligned16(&Nvs->AcpiIoBase, PCH_ACPI_IO_BASE);
  WriteUnaligned32(&Nvs->PwrmBase, PCH_PWRM_BASE);

  Nvs->ConfigByte1D = ConfigRead8(CHIPSET_CONFIG_ACPI_BYTE);
  UINT8 AcpiOptions;
  if (ReadPolicyBlockField(Acpi, CHIPSET_ACPI_CONFIG_OPTIONS, 1, &AcpiOptions))
    Nvs->AcpiConfigBit0 = AcpiOptions & 1;

  FillPmcNibbles(Nvs);

  UINT32 Emmc = ConfigRead32(CHIPSET_CONFIG_EMMC);
  Nvs->EmmcBit2 = (Emmc >> 2) & 1;
  Nvs->EmmcMode = Emmc & 3;
  Nvs->EmmcDriverStrength = EmmcDriverStrength(Emmc);
  Nvs->EmmcBit8 = (Emmc >> 8) & 1;
  Nvs->EmmcBit9 = (Emmc >> 9) & 1;

  UINT32 Sata = PciEcamAddress(0, PCH_SATA_DEVICE, PCH_SATA_FUNCTION, 0);
  Nvs->SataByte96 =
      MmioRead16(Sata + PCI_VENDOR_ID) != PCI_NO_DEVICE ? MmioRead8(Sata + SATA_ACPI_BYTE) : 0;

  Nvs->ProcessorClass = ProcessorClass();

  UINT8 Byte568 = ConfigRead8(CHIPSET_CONFIG_BYTE_568);
  for (UINT32 Bit = 0; Bit < 3; ++Bit)
    Nvs->ConfigByte568Bit[Bit] = (Byte568 >> Bit) & 1;
  Nvs->ConfigByte568Bit3 = (Byte568 >> 3) & 1;

  for (UINT32 N = 0; N < RootPortCount(); ++N)
    Nvs->RootPortByte0[N] =
        ConfigRead8(CHIPSET_CONFIG_ROOT_PORTS + CHIPSET_CONFIG_ROOT_PORT_STRIDE * N +
                    CHIPSET_CONFIG_ROOT_PORT_BYTE0);
  Nvs->SpiFlag = SpiFlag();
  Nvs->ConfigByte6F4 = Byte6F4();
  WriteUnaligned32(&Nvs->Base0xFE600000, kBase0xFE600000);
}
