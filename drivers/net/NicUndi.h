// The network driver's UNDI layer: the "!PXE" descriptor the platform's
// network stack finds through an interface's NII record, the interface
// numbers it hands out, the UNDI entry with its opcode table, and the
// command handlers that carry the commands out on the controller.
//
//   // A network stack, given an interface's NII 3.1 record:
//   PXE_SW_UNDI *Pxe = (PXE_SW_UNDI *)Nii->Id;     // "!PXE", bytes sum to 0
//   PXE_CDB Cdb = {};
//   Cdb.OpCode = PXE_OPCODE_START;
//   Cdb.CPBsize = sizeof(PXE_CPB_START_31);
//   Cdb.CPBaddr = (UINT64)&Start;
//   Cdb.IFnum = Nii->IfNum;
//   ((PXE_UNDI_ENTRY)Pxe->EntryPoint)((UINT64)&Cdb); // StatCode 0, StatFlags 0xC000
//
// Command blocks and the blocks they point at come from the client: the
// entry checks the block against its table and the interface's state, and
// every handler checks what it reads and writes against the sizes the
// block gives before it touches them.
#pragma once
#include "drivers/net/NicRecords.h"
#include "hw/NicDescriptors.h"
#include "uefi/Undi.h"

// ---- Descriptor and interface numbers --------------------------------------------

// Interface numbers are list slots 0-254: IFcnt is one byte.
#define NIC_INTERFACE_SLOTS 256
#define NIC_INTERFACE_LIMIT 255

// The 16-byte-aligned descriptor inside its pool block (PxeStructBlock,
// kept for freeing); NULL until the module entry builds it.
extern PXE_SW_UNDI *PxeStruct;
extern VOID *PxeStructBlock;
// Number of interface slots in use.
extern UINT8 NicInterfaceCount;
// Started controllers by interface number; NULL: the slot is free.
extern NicDevice *NicDeviceList[NIC_INTERFACE_SLOTS];

// Allocates and fills the descriptor (IFcnt 0, entry UndiApiEntry).
// EFI_OUT_OF_RESOURCES when the pool has no room.
EFI_STATUS PxeBuild(void);
// Frees the descriptor's pool block.
EFI_STATUS PxeFree(void);
// Makes the descriptor's bytes sum to 0 again.
void PxeUpdateChecksum(PXE_SW_UNDI *Pxe);
// Puts Device in the lowest free slot; FALSE when every slot is in use.
BOOLEAN PxeAddInterface(NicDevice *Device, UINT16 *IfNum);
// Frees slot IfNum. After both: NicInterfaceCount is the number of slots
// in use, IFcnt the highest in use (0 when none), and the sum is 0.
void PxeRemoveInterface(PXE_SW_UNDI *Pxe, UINT16 IfNum);

// ---- Entry ---------------------------------------------------------------------------

// The UNDI entry: Cdb is the address of a PXE_CDB. Checks the block, then
// runs the opcode's handler; every answer is in StatCode and StatFlags.
VOID EFIAPI UndiApiEntry(UINT64 Cdb);

typedef VOID (*UNDI_HANDLER)(PXE_CDB *Cdb, NicAdapter *Adapter);

// A row of the opcode table: what the block must carry (NIC_UNDI_ANY: not
// compared) and the least state the opcode needs.
#define NIC_UNDI_ANY 0xFFFF
typedef struct {
  UINT16 CpbSize;
  UINT16 DbSize;
  UINT16 OpFlags;
  UINT16 State; // NIC_STATE_*, or NIC_UNDI_ANY
  UNDI_HANDLER Handler;
} UNDI_OPCODE_ROW;
extern const UNDI_OPCODE_ROW UndiOpcodeTable[PXE_OPCODE_LAST_VALID + 1];

// ---- Handlers ---------------------------------------------------------------------
// Called with StatCode 0 and StatFlags COMMAND_COMPLETE written; a handler
// overwrites them where the command fails or reports more.

VOID UndiGetState(PXE_CDB *Cdb, NicAdapter *Adapter);
VOID UndiStart(PXE_CDB *Cdb, NicAdapter *Adapter);
VOID UndiStop(PXE_CDB *Cdb, NicAdapter *Adapter);
VOID UndiGetInitInfo(PXE_CDB *Cdb, NicAdapter *Adapter);
VOID UndiGetConfigInfo(PXE_CDB *Cdb, NicAdapter *Adapter);
VOID UndiInitialize(PXE_CDB *Cdb, NicAdapter *Adapter);
VOID UndiReset(PXE_CDB *Cdb, NicAdapter *Adapter);
VOID UndiShutdown(PXE_CDB *Cdb, NicAdapter *Adapter);
VOID UndiInterruptEnables(PXE_CDB *Cdb, NicAdapter *Adapter);
VOID UndiReceiveFilters(PXE_CDB *Cdb, NicAdapter *Adapter);
VOID UndiStationAddress(PXE_CDB *Cdb, NicAdapter *Adapter);
VOID UndiStatistics(PXE_CDB *Cdb, NicAdapter *Adapter);
VOID UndiMcastIpToMac(PXE_CDB *Cdb, NicAdapter *Adapter);
VOID UndiNvData(PXE_CDB *Cdb, NicAdapter *Adapter);
VOID UndiGetStatus(PXE_CDB *Cdb, NicAdapter *Adapter);
VOID UndiFillHeader(PXE_CDB *Cdb, NicAdapter *Adapter);
VOID UndiTransmit(PXE_CDB *Cdb, NicAdapter *Adapter);
VOID UndiReceive(PXE_CDB *Cdb, NicAdapter *Adapter);

// Ends a command with StatCode and COMMAND_FAILED (plus Low bits).
inline VOID UndiFail(PXE_CDB *Cdb, UINT16 StatCode, UINT16 Low = 0) {
  Cdb->StatCode = StatCode;
  Cdb->StatFlags = (UINT16)(PXE_STATFLAGS_COMMAND_FAILED | Low);
}

// The block's CPB when it is at least Size bytes, else NULL.
inline VOID *UndiCpb(const PXE_CDB *Cdb, UINTN Size) {
  return Cdb->CPBaddr != 0 && Cdb->CPBsize >= Size ? (VOID *)(UINTN)Cdb->CPBaddr : nullptr;
}
// The block's DB when it is at least Size bytes, else NULL.
inline VOID *UndiDb(const PXE_CDB *Cdb, UINTN Size) {
  return Cdb->DBaddr != 0 && Cdb->DBsize >= Size ? (VOID *)(UINTN)Cdb->DBaddr : nullptr;
}

// ---- DMA areas and rings (laid out by INITIALIZE, used by the data path) -------------
// The descriptors are the controller's records, in hw/NicDescriptors.h.

#define NIC_RING_ALIGNMENT 128
#define NIC_TX_RING_OFFSET 256 // from the receive ring
#define NIC_RING_AREA_CLEAR 512
#define NIC_RX_BUFFER_SIZE 2048
#define NIC_PACKET_AREA_ALIGNMENT 0x1000
#define NIC_PACKET_AREA_CLEAR (NIC_RING_SIZE * NIC_RX_BUFFER_SIZE)
#define NIC_RING_BUFFER_PAGES 1
#define NIC_PACKET_BUFFER_PAGES 9

inline NIC_RX_DESCRIPTOR *NicRxDescriptor(NicAdapter *Adapter, UINTN Index) {
  return (NIC_RX_DESCRIPTOR *)Adapter->HwContext->RxRing + Index;
}
inline NIC_TX_DESCRIPTOR *NicTxDescriptor(NicAdapter *Adapter, UINTN Index) {
  return (NIC_TX_DESCRIPTOR *)Adapter->HwContext->TxRing + Index;
}
inline UINT16 NicRingNext(UINT16 Index) {
  return (UINT16)((Index + 1) % NIC_RING_SIZE);
}
// Receive buffer i: host and device addresses.
inline UINT8 *NicRxBuffer(const NicAdapter *Adapter, UINTN Index) {
  return (UINT8 *)(UINTN)(Adapter->PacketArea + NIC_RX_BUFFER_SIZE * Index);
}
inline UINT64 NicRxBufferDevice(const NicAdapter *Adapter, UINTN Index) {
  return Adapter->PacketBufferDevice + (Adapter->PacketArea - Adapter->PacketBufferHost) +
         NIC_RX_BUFFER_SIZE * Index;
}
