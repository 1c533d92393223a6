// The "!PXE" descriptor and the interface numbers it counts.
#include "NicUndi.h"

#include "lib/support/Memory.h"
#include "lib/support/SystemTable.h"

PXE_SW_UNDI *PxeStruct = nullptr;
VOID *PxeStructBlock = nullptr;
UINT8 NicInterfaceCount = 0;
NicDevice *NicDeviceList[NIC_INTERFACE_SLOTS] = {};

namespace {

// The descriptor sits 16-byte aligned in a block with room to align it.
constexpr UINTN kPxeBlockSize = 64;
constexpr UINTN kPxeAlignment = 16;

constexpr UINT32 kImplementation =
    PXE_ROMID_IMP_SW_VIRT_ADDR | PXE_ROMID_IMP_FRAG_SUPPORTED | PXE_ROMID_IMP_CMD_LINK_SUPPORTED |
    PXE_ROMID_IMP_NVDATA_READ_ONLY | PXE_ROMID_IMP_STATISTICS_SUPPORTED |
    PXE_ROMID_IMP_STATION_ADDR_SETTABLE | PXE_ROMID_IMP_PROMISCUOUS_MULTICAST_RX_SUPPORTED |
    PXE_ROMID_IMP_PROMISCUOUS_RX_SUPPORTED | PXE_ROMID_IMP_BROADCAST_RX_SUPPORTED |
    PXE_ROMID_IMP_FILTERED_MULTICAST_RX_SUPPORTED | PXE_ROMID_IMP_SOFTWARE_INT_SUPPORTED |
    PXE_ROMID_IMP_PACKET_RX_INT_SUPPORTED;
// Pins the combined flags to one value, so a change to any flag constant stops the build.
static_assert(kImplementation == 0x4000C7FA);

// Count and IFcnt follow the slots in use, and the sum is made 0 again.
void Recount(PXE_SW_UNDI *Pxe) {
  UINT8 Count = 0;
  UINT8 Highest = 0;
  // Only slots 0-254 are counted. Highest stays 0 both when no slot is used and when only slot 0
  // is; for example, slots 0 and 3 in use give Count 2 and IFcnt 3.
  for (UINTN I = 0; I < NIC_INTERFACE_LIMIT; ++I) {
    if (NicDeviceList[I] != nullptr) {
      ++Count;
      Highest = (UINT8)I;
    }
  }
  NicInterfaceCount = Count;
  if (Pxe != nullptr) {
    Pxe->IFcnt = Highest;
    // IFcnt has changed, so the sum must be restored or the descriptor's bytes would no longer
    // total 0.
    PxeUpdateChecksum(Pxe);
  }
}

} // namespace

EFI_STATUS PxeBuild(void) {
  VOID *Block = nullptr;
  if (EFI_ERROR(gBS->AllocatePool(EfiBootServicesData, kPxeBlockSize, &Block)) || Block == nullptr)
    return EFI_OUT_OF_RESOURCES;
  ZeroMem(Block, kPxeBlockSize);
  // Rounds up to the next 16-byte boundary: a block at 0x1008 gives 0x1010, so up to 15 of the
  // block's 64 bytes are skipped.
  PXE_SW_UNDI *Pxe =
      (PXE_SW_UNDI *)(((UINTN)Block + kPxeAlignment - 1) & ~(UINTN)(kPxeAlignment - 1));
  Pxe->Signature = PXE_ROMID_SIGNATURE;
  Pxe->Len = sizeof(PXE_SW_UNDI);
  Pxe->Rev = PXE_ROMID_REV;
  Pxe->IFcnt = 0;
  Pxe->MajorVer = PXE_ROMID_MAJORVER;
  Pxe->MinorVer = PXE_ROMID_MINORVER_31;
  Pxe->IFcntExt = 0;
  Pxe->Implementation = kImplementation;
  Pxe->EntryPoint = (UINT64)(UINTN)UndiApiEntry;
  Pxe->BusCnt = 1;
  Pxe->BusType[0] = PXE_BUSTYPE_PCI;
  PxeUpdateChecksum(Pxe);
  // The unaligned block is kept because FreePool needs it, not the descriptor's address.
  PxeStructBlock = Block;
  PxeStruct = Pxe;
  return EFI_SUCCESS;
}

EFI_STATUS PxeFree(void) {
  EFI_STATUS Status = EFI_SUCCESS;
  if (PxeStructBlock != nullptr)
    Status = gBS->FreePool(PxeStructBlock);
  // A failed free leaves both pointers set, so the block can still be freed later.
  if (!EFI_ERROR(Status)) {
    PxeStructBlock = nullptr;
    PxeStruct = nullptr;
  }
  return Status;
}

void PxeUpdateChecksum(PXE_SW_UNDI *Pxe) {
  // Fudge drops by the sum taken with the old Fudge, which makes it 0.
  UINT8 Sum = 0;
  const UINT8 *Bytes = (const UINT8 *)Pxe;
  for (UINTN I = 0; I < Pxe->Len; ++I)
    Sum = (UINT8)(Sum + Bytes[I]);
  // Example: bytes summing to 0x37 with Fudge 0 set Fudge to 0xC9, and 0x37 + 0xC9 = 0x100 wraps
  // to 0.
  Pxe->Fudge = (UINT8)(Pxe->Fudge - Sum);
}

BOOLEAN PxeAddInterface(NicDevice *Device, UINT16 *IfNum) {
  for (UINT16 I = 0; I < NIC_INTERFACE_LIMIT; ++I) {
    if (NicDeviceList[I] == nullptr) {
      NicDeviceList[I] = Device;
      *IfNum = I;
      // While PxeStruct is still NULL, only NicInterfaceCount is updated.
      Recount(PxeStruct);
      return TRUE;
    }
  }
  return FALSE;
}

void PxeRemoveInterface(PXE_SW_UNDI *Pxe, UINT16 IfNum) {
  // An out-of-range IfNum changes no slot but still recounts.
  if (IfNum < NIC_INTERFACE_SLOTS)
    NicDeviceList[IfNum] = nullptr;
  Recount(Pxe);
}
