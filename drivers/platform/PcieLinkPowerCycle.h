// The PCIe link power cycle at ExitBootServices: for every root port the
// topology blob lists, the configuration of the port and of the devices
// below it is saved, the links are waited for, disabled while the power
// pad is driven high for 5 ms, re-enabled, and after a second the saved
// configuration is written back.
#pragma once
#include "hw/Pci.h"
#include "uefi/UefiBaseType.h"

struct PciConfigSaveRecord {
  UINT32 Bus;
  UINT32 Device;
  UINT32 Function;
  UINT32 Register;
  UINT8 Width;
  UINT32 Value;
};

// 44 registers for each of the topology's 16 records: every device below
// every listed link comes back configured.
#define PCI_CONFIG_SAVE_REGISTERS_PER_LINK 44
#define PCI_CONFIG_SAVE_TABLE_SIZE (16 * PCI_CONFIG_SAVE_REGISTERS_PER_LINK)

extern PciConfigSaveRecord PciConfigSaveTable[PCI_CONFIG_SAVE_TABLE_SIZE];
extern UINT32 PciConfigSaveCount;

// Appends the register's value (width 1, 2 or 4) to the table; nothing
// with another width or a full table.
void SavePciConfigRegister(UINT32 Bus, UINT32 Device, UINT32 Function, UINT32 Register,
                           UINT8 Width);
void PowerCyclePcieLinks(void);

// The root port's PCI Express capability: its offset, 0 without one.
UINT8 FindPcieCapability(UINT32 Device, UINT32 Function);
