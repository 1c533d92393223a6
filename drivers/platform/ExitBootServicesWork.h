// Steps of the ExitBootServices work that tests and the fuzz target reach
// on their own (ExitBootServices.cpp).
#pragma once
#include "uefi/UefiBaseType.h"

#define WAKE_FAILURE_VARIABLE_NAME u"wake-failure"

// The secondary bus of Bus:Device.Function and the identity of the device
// at SecondaryBus:0.0 (filled either way); EFI_SUCCESS when that is a
// display (class 3) on a bus other than 0 and 0xFF.
EFI_STATUS ProbeDisplayBehindBridge(UINT8 Bus, UINT8 Device, UINT8 Function, UINT8 *SecondaryBus,
                                    UINT16 *VendorId, UINT16 *DeviceId, UINT8 *RevisionId,
                                    UINT8 *BaseClass);
// The element count of the LPSS package in the first "Cpu0Ist" SSDT the
// RSDT lists; 0 without one.
UINT8 PStateCountFromAcpi(void);
// The platform's PCI configuration writes, in order; a width other than
// 1, 2 or 4 ends the list.
void ApplyPciConfigWriteList(void);
