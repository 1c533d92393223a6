// UNDI 3.1: the records through which a network stack drives a network
// interface's UNDI driver. The driver publishes a "!PXE" descriptor
// (PXE_SW_UNDI) whose EntryPoint takes the address of a command descriptor
// block (PXE_CDB); the block names the opcode, its option flags, and the
// command parameter block (CPB, input) and data block (DB, output) by
// address and size. Every result comes back in the block's StatCode and
// StatFlags; the entry returns nothing.
//
//   PXE_CDB Cdb = {};
//   Cdb.OpCode = PXE_OPCODE_GET_STATE;
//   Cdb.IFnum = Nii->IfNum;
//   ((PXE_UNDI_ENTRY)Pxe->EntryPoint)((UINT64)&Cdb);
//   if (Cdb.StatCode == PXE_STATCODE_SUCCESS)
//     State = Cdb.StatFlags & PXE_STATFLAGS_GET_STATE_MASK;
//
// Every record is byte-packed: its size and field offsets are the
// interface's, whatever the compiler would pad.
#pragma once
#include "uefi/UefiBaseType.h"

// ---- Descriptor ------------------------------------------------------------------

#define PXE_ROMID_SIGNATURE SIGNATURE_32('!', 'P', 'X', 'E')
// Bus tag for the descriptor's BusType entries and for PXE_PCI_CONFIG_INFO.BusType; SIGNATURE_32
// packs the four characters into one UINT32, as it does for the signature.
#define PXE_BUSTYPE_PCI SIGNATURE_32('P', 'C', 'I', 'R')
#define PXE_ROMID_REV 2
#define PXE_ROMID_MAJORVER 3
// Rev, MajorVer and MinorVer take these values, so a 3.1 descriptor carries MajorVer 3 and
// MinorVer 1.
#define PXE_ROMID_MINORVER_31 1

// Implementation flags of the descriptor.
#define PXE_ROMID_IMP_HW_UNDI 0x80000000u
// Each flag is one bit of Implementation, so capabilities are tested one at a time with &; for
// example, 0x00000300 sets STATISTICS_SUPPORTED and STATION_ADDR_SETTABLE and nothing else.
#define PXE_ROMID_IMP_SW_VIRT_ADDR 0x40000000u
#define PXE_ROMID_IMP_64BIT_DEVICE 0x00010000u
#define PXE_ROMID_IMP_FRAG_SUPPORTED 0x00008000u
#define PXE_ROMID_IMP_CMD_LINK_SUPPORTED 0x00004000u
#define PXE_ROMID_IMP_CMD_QUEUE_SUPPORTED 0x00002000u
#define PXE_ROMID_IMP_MULTI_FRAME_SUPPORTED 0x00001000u
#define PXE_ROMID_IMP_NVDATA_READ_ONLY 0x00000400u
#define PXE_ROMID_IMP_STATISTICS_SUPPORTED 0x00000200u
#define PXE_ROMID_IMP_STATION_ADDR_SETTABLE 0x00000100u
#define PXE_ROMID_IMP_PROMISCUOUS_MULTICAST_RX_SUPPORTED 0x00000080u
#define PXE_ROMID_IMP_PROMISCUOUS_RX_SUPPORTED 0x00000040u
#define PXE_ROMID_IMP_BROADCAST_RX_SUPPORTED 0x00000020u
#define PXE_ROMID_IMP_FILTERED_MULTICAST_RX_SUPPORTED 0x00000010u
#define PXE_ROMID_IMP_SOFTWARE_INT_SUPPORTED 0x00000008u
#define PXE_ROMID_IMP_TX_COMPLETE_INT_SUPPORTED 0x00000004u
#define PXE_ROMID_IMP_PACKET_RX_INT_SUPPORTED 0x00000002u
#define PXE_ROMID_IMP_CMD_COMPLETE_INT_SUPPORTED 0x00000001u

#pragma pack(push, 1)

// The "!PXE" descriptor of a software UNDI: the bytes of the whole record
// (Len of them) sum to 0 modulo 256.
typedef struct {
  UINT32 Signature; // PXE_ROMID_SIGNATURE
  // Len is the checksum's extent; sizeof covers 32 bytes, which is one BusType entry.
  UINT8 Len;
  // Worked example: if the other bytes sum to 0x34 modulo 256, Fudge is 0x100 - 0x34 = 0xCC, and
  // the total wraps to 0.
  UINT8 Fudge; // makes the byte sum 0
  UINT8 Rev;
  UINT8 IFcnt; // highest interface number, low 8 bits
  UINT8 MajorVer;
  UINT8 MinorVer;
  // Joined with IFcnt as (IFcntExt << 8) | IFcnt; IFcnt 0x05 and IFcntExt 0x01 give 0x0105, which
  // fits the 16-bit PXE_CDB.IFnum.
  UINT8 IFcntExt; // highest interface number, high 8 bits
  UINT8 Reserved1;
  UINT32 Implementation; // PXE_ROMID_IMP_*
  // Held as a UINT64 rather than a pointer, so the record's size does not change with pointer
  // width; callers cast it to PXE_UNDI_ENTRY, as in the example above.
  UINT64 EntryPoint;     // address of the UNDI entry (PXE_UNDI_ENTRY)
  UINT8 Reserved2[3];
  UINT8 BusCnt;
  // Declared with one element, so sizeof and the offset checks count exactly one entry; BusCnt
  // holds the entry count.
  UINT32 BusType[1];
} PXE_SW_UNDI;

// ---- Command descriptor block ---------------------------------------------------

typedef struct {
  // One of PXE_OPCODE_*; OpFlags, the CPB and the DB are read according to this opcode.
  UINT16 OpCode;
  UINT16 OpFlags;
  // Sizes are 16-bit. The largest block here, PXE_CPB_FILL_HEADER_FRAGMENTED, is 76 + 16 * 16 =
  // 332 bytes.
  UINT16 CPBsize;
  UINT16 DBsize;
  // Block addresses are plain 64-bit numbers, so PXE_CDB is 32 bytes in every build; a command
  // with no CPB or DB leaves that size and address at 0, as the GET_STATE example does.
  UINT64 CPBaddr;
  UINT64 DBaddr;
  // StatCode holds a PXE_STATCODE_* value. StatFlags holds the two command-status bits plus
  // per-opcode bits.
  UINT16 StatCode;
  UINT16 StatFlags;
  UINT16 IFnum;
  UINT16 Control;
} PXE_CDB;

#pragma pack(pop)

// The UNDI entry: the address of a PXE_CDB.
typedef VOID(EFIAPI *PXE_UNDI_ENTRY)(UINT64 Cdb);

// Opcodes.
#define PXE_OPCODE_GET_STATE 0x0000
#define PXE_OPCODE_START 0x0001
#define PXE_OPCODE_STOP 0x0002
#define PXE_OPCODE_GET_INIT_INFO 0x0003
#define PXE_OPCODE_GET_CONFIG_INFO 0x0004
#define PXE_OPCODE_INITIALIZE 0x0005
#define PXE_OPCODE_RESET 0x0006
#define PXE_OPCODE_SHUTDOWN 0x0007
#define PXE_OPCODE_INTERRUPT_ENABLES 0x0008
#define PXE_OPCODE_RECEIVE_FILTERS 0x0009
#define PXE_OPCODE_STATION_ADDRESS 0x000A
#define PXE_OPCODE_STATISTICS 0x000B
#define PXE_OPCODE_MCAST_IP_TO_MAC 0x000C
#define PXE_OPCODE_NVDATA 0x000D
#define PXE_OPCODE_GET_STATUS 0x000E
#define PXE_OPCODE_FILL_HEADER 0x000F
#define PXE_OPCODE_TRANSMIT 0x0010
#define PXE_OPCODE_RECEIVE 0x0011
// Equal to PXE_OPCODE_RECEIVE, so valid opcodes run from 0x0000 through 0x0011: 18 in all.
#define PXE_OPCODE_LAST_VALID 0x0011

// Option flags, by command.
#define PXE_OPFLAGS_NOT_USED 0x0000
// Bit 0 clear asks for cable detection. Mask OpFlags with this before comparing against the two
// values below.
#define PXE_OPFLAGS_INITIALIZE_CABLE_DETECT_MASK 0x0001
#define PXE_OPFLAGS_INITIALIZE_DETECT_CABLE 0x0000
#define PXE_OPFLAGS_INITIALIZE_DO_NOT_DETECT_CABLE 0x0001
#define PXE_OPFLAGS_RESET_DISABLE_INTERRUPTS 0x0001
#define PXE_OPFLAGS_RESET_DISABLE_FILTERS 0x0002
// The top two bits choose the operation and the low bits choose the sources. For example, ENABLE |
// RECEIVE | TRANSMIT = 0x8003, and a read uses 0x0000 in the top bits.
#define PXE_OPFLAGS_INTERRUPT_OPMASK 0xC000
#define PXE_OPFLAGS_INTERRUPT_ENABLE 0x8000
#define PXE_OPFLAGS_INTERRUPT_DISABLE 0x4000
#define PXE_OPFLAGS_INTERRUPT_READ 0x0000
#define PXE_OPFLAGS_INTERRUPT_RECEIVE 0x0001
#define PXE_OPFLAGS_INTERRUPT_TRANSMIT 0x0002
#define PXE_OPFLAGS_INTERRUPT_COMMAND 0x0004
#define PXE_OPFLAGS_INTERRUPT_SOFTWARE 0x0008
// Built like the interrupt flags: enabling unicast and broadcast is 0x8003.
#define PXE_OPFLAGS_RECEIVE_FILTER_OPMASK 0xC000
#define PXE_OPFLAGS_RECEIVE_FILTER_ENABLE 0x8000
#define PXE_OPFLAGS_RECEIVE_FILTER_DISABLE 0x4000
#define PXE_OPFLAGS_RECEIVE_FILTER_READ 0x0000
// 0x2000 lies outside both the OPMASK bits and the filter bits below.
#define PXE_OPFLAGS_RECEIVE_FILTER_RESET_MCAST_LIST 0x2000
#define PXE_OPFLAGS_RECEIVE_FILTER_UNICAST 0x0001
#define PXE_OPFLAGS_RECEIVE_FILTER_BROADCAST 0x0002
#define PXE_OPFLAGS_RECEIVE_FILTER_FILTERED_MULTICAST 0x0004
#define PXE_OPFLAGS_RECEIVE_FILTER_PROMISCUOUS 0x0008
#define PXE_OPFLAGS_RECEIVE_FILTER_ALL_MULTICAST 0x0010
#define PXE_OPFLAGS_STATION_ADDRESS_READ 0x0000
#define PXE_OPFLAGS_STATION_ADDRESS_WRITE 0x0000
#define PXE_OPFLAGS_STATION_ADDRESS_RESET 0x0001
#define PXE_OPFLAGS_STATISTICS_READ 0x0000
#define PXE_OPFLAGS_STATISTICS_RESET 0x0001
// Only the low two bits choose the address family: 0 for IPv4, 1 for IPv6.
#define PXE_OPFLAGS_MCAST_IP_TO_MAC_OPMASK 0x0003
#define PXE_OPFLAGS_MCAST_IPV4_TO_MAC 0x0000
#define PXE_OPFLAGS_MCAST_IPV6_TO_MAC 0x0001
#define PXE_OPFLAGS_NVDATA_READ 0x0000
#define PXE_OPFLAGS_NVDATA_WRITE 0x0001
// These bits combine; 0x0007 asks for interrupt status, transmitted buffers and media status
// together.
#define PXE_OPFLAGS_GET_INTERRUPT_STATUS 0x0001
#define PXE_OPFLAGS_GET_TRANSMITTED_BUFFERS 0x0002
#define PXE_OPFLAGS_GET_MEDIA_STATUS 0x0004
#define PXE_OPFLAGS_FILL_HEADER_OPMASK 0x0001
#define PXE_OPFLAGS_FILL_HEADER_FRAGMENTED 0x0001
#define PXE_OPFLAGS_FILL_HEADER_WHOLE 0x0000
// Bit 0 selects blocking and bit 1 selects fragmented, so a blocking fragmented send is 0x0003.
// PXE_OPFLAGS_TRANSMIT_OPMASK covers bit 1 only.
#define PXE_OPFLAGS_TRANSMIT_BLOCK 0x0001
#define PXE_OPFLAGS_TRANSMIT_DONT_BLOCK 0x0000
#define PXE_OPFLAGS_TRANSMIT_OPMASK 0x0002
#define PXE_OPFLAGS_TRANSMIT_FRAGMENTED 0x0002
#define PXE_OPFLAGS_TRANSMIT_WHOLE 0x0000

// Status flags: bits 14-15 the command status, the low bits per command.
#define PXE_STATFLAGS_STATUS_MASK 0xC000
// COMPLETE sets both status bits, including FAILED's bit. Compare (StatFlags &
// PXE_STATFLAGS_STATUS_MASK) against a value; a bare & test would read 0x8000 & COMPLETE as
// nonzero.
#define PXE_STATFLAGS_COMMAND_COMPLETE 0xC000
#define PXE_STATFLAGS_COMMAND_FAILED 0x8000
#define PXE_STATFLAGS_COMMAND_QUEUED 0x4000
#define PXE_STATFLAGS_INITIALIZE 0x0000
// Worked example: StatFlags 0xC001 & 0x0003 = 1, which means started; 2 means initialized and 0
// means stopped.
#define PXE_STATFLAGS_GET_STATE_MASK 0x0003
#define PXE_STATFLAGS_GET_STATE_INITIALIZED 0x0002
#define PXE_STATFLAGS_GET_STATE_STARTED 0x0001
#define PXE_STATFLAGS_GET_STATE_STOPPED 0x0000
// Several names below share 0x0001 (CABLE_DETECT_SUPPORTED, INITIALIZED_NO_MEDIA, RESET_NO_MEDIA),
// so read the low bits by the opcode that was issued.
#define PXE_STATFLAGS_CABLE_DETECT_MASK 0x0001
#define PXE_STATFLAGS_CABLE_DETECT_NOT_SUPPORTED 0x0000
#define PXE_STATFLAGS_CABLE_DETECT_SUPPORTED 0x0001
#define PXE_STATFLAGS_INITIALIZED_NO_MEDIA 0x0001
#define PXE_STATFLAGS_RESET_NO_MEDIA 0x0001
#define PXE_STATFLAGS_INTERRUPT_RECEIVE 0x0001
#define PXE_STATFLAGS_INTERRUPT_TRANSMIT 0x0002
#define PXE_STATFLAGS_INTERRUPT_COMMAND 0x0004
#define PXE_STATFLAGS_RECEIVE_FILTER_UNICAST 0x0001
#define PXE_STATFLAGS_RECEIVE_FILTER_BROADCAST 0x0002
#define PXE_STATFLAGS_RECEIVE_FILTER_FILTERED_MULTICAST 0x0004
#define PXE_STATFLAGS_RECEIVE_FILTER_PROMISCUOUS 0x0008
#define PXE_STATFLAGS_RECEIVE_FILTER_ALL_MULTICAST 0x0010
// Covers only the four source bits 0x0001 to 0x0008; TXBUF_QUEUE_EMPTY, NO_TXBUFS_WRITTEN and
// NO_MEDIA lie above it.
#define PXE_STATFLAGS_GET_STATUS_INTERRUPT_MASK 0x000F
#define PXE_STATFLAGS_GET_STATUS_RECEIVE 0x0001
#define PXE_STATFLAGS_GET_STATUS_TRANSMIT 0x0002
#define PXE_STATFLAGS_GET_STATUS_COMMAND 0x0004
#define PXE_STATFLAGS_GET_STATUS_SOFTWARE 0x0008
#define PXE_STATFLAGS_GET_STATUS_TXBUF_QUEUE_EMPTY 0x0010
#define PXE_STATFLAGS_GET_STATUS_NO_TXBUFS_WRITTEN 0x0020
#define PXE_STATFLAGS_GET_STATUS_NO_MEDIA 0x0040

// Status codes.
#define PXE_STATCODE_SUCCESS 0x0000
#define PXE_STATCODE_INVALID_CDB 0x0001
#define PXE_STATCODE_INVALID_CPB 0x0002
#define PXE_STATCODE_BUSY 0x0003
#define PXE_STATCODE_QUEUE_FULL 0x0004
#define PXE_STATCODE_ALREADY_STARTED 0x0005
#define PXE_STATCODE_NOT_STARTED 0x0006
#define PXE_STATCODE_NOT_SHUTDOWN 0x0007
#define PXE_STATCODE_ALREADY_INITIALIZED 0x0008
#define PXE_STATCODE_NOT_INITIALIZED 0x0009
#define PXE_STATCODE_DEVICE_FAILURE 0x000A
#define PXE_STATCODE_NVDATA_FAILURE 0x000B
#define PXE_STATCODE_UNSUPPORTED 0x000C
#define PXE_STATCODE_BUFFER_FULL 0x000D
#define PXE_STATCODE_INVALID_PARAMETER 0x000E
#define PXE_STATCODE_INVALID_UNDI 0x000F
#define PXE_STATCODE_IPV4_NOT_SUPPORTED 0x0010
#define PXE_STATCODE_IPV6_NOT_SUPPORTED 0x0011
#define PXE_STATCODE_NOT_ENOUGH_MEMORY 0x0012
#define PXE_STATCODE_NO_DATA 0x0013

// ---- Parameter and data blocks ------------------------------------------------------

#define PXE_MAC_LENGTH 32 // room for any hardware address; Ethernet uses 6
#define PXE_IFTYPE_ETHERNET 0x01
// With the 14-byte header, a full-payload Ethernet frame spans 1500 + 14 = 1514 bytes.
#define PXE_MAX_TXRX_UNIT_ETHER 1500
#define PXE_MAC_HEADER_LEN_ETHER 14
#define PXE_HWADDR_LEN_ETHER 6
#define PXE_DUPLEX_DEFAULT 0x00
#define PXE_LOOPBACK_NORMAL 0
#define MAX_MCAST_ADDRESS_CNT 8
// Sets the length of FragDesc in both fragmented CPBs, and MAX_XMIT_BUFFERS sets the length of
// PXE_DB_GET_STATUS.TxBuffer.
#define MAX_XMIT_FRAGMENTS 16
#define MAX_XMIT_BUFFERS 32
// 64 dwords give PXE_PCI_CONFIG_INFO.Config 256 bytes, which follow the 8-byte bus location for a
// total of 0x108.
#define MAX_PCI_CONFIG_LEN 64 // dwords

// Receive frame types.
#define PXE_FRAME_TYPE_NONE 0x00
// Values of PXE_DB_RECEIVE.Type.
#define PXE_FRAME_TYPE_UNICAST 0x01
#define PXE_FRAME_TYPE_BROADCAST 0x02
#define PXE_FRAME_TYPE_FILTERED_MULTICAST 0x03
#define PXE_FRAME_TYPE_PROMISCUOUS 0x04
#define PXE_FRAME_TYPE_PROMISCUOUS_MULTICAST 0x05

// Statistics indices of PXE_DB_STATISTICS.Data.
#define PXE_STATISTICS_RX_TOTAL_FRAMES 0x00
#define PXE_STATISTICS_RX_DROPPED_FRAMES 0x04
#define PXE_STATISTICS_MAX 64

// An array type: inside a record it embeds all 32 bytes, but as a function parameter it decays to
// a pointer.
typedef UINT8 PXE_MAC_ADDR[PXE_MAC_LENGTH];

#pragma pack(push, 1)

// START: the client's callbacks. Version 3.0 clients pass the first four.
typedef struct {
  // Each field holds a callback address as a UINT64, and these four share their offsets with the
  // first half of PXE_CPB_START_31.
  UINT64 Delay;
  UINT64 Block;
  UINT64 Virt2Phys;
  UINT64 Mem_IO;
} PXE_CPB_START_30;

typedef struct {
  UINT64 Delay;     // (Unique_ID, microseconds)
  UINT64 Block;     // (Unique_ID, enable)
  UINT64 Virt2Phys; // (Unique_ID, virtual, physical pointer)
  UINT64 Mem_IO;    // (Unique_ID, read/write type, length, port, buffer)
  UINT64 Map_Mem;
  UINT64 UnMap_Mem;
  UINT64 Sync_Mem;
  // Unique_ID lets one set of callbacks tell apart the interfaces it serves.
  UINT64 Unique_ID; // handed back with every callback
} PXE_CPB_START_31;

typedef struct {
  // Packing keeps the record at 47 bytes: 4 + 4 + 16 + 4 = 28 bytes to NvWidth, then eight UINT16
  // fields reach IFtype at 44, and three bytes follow.
  UINT32 MemoryRequired;
  UINT32 FrameDataLen;
  UINT32 LinkSpeeds[4];
  UINT32 NvCount;
  UINT16 NvWidth;
  UINT16 MediaHeaderLen;
  UINT16 HWaddrLen;
  UINT16 MCastFilterCnt;
  UINT16 TxBufCnt;
  UINT16 TxBufSize;
  UINT16 RxBufCnt;
  UINT16 RxBufSize;
  UINT8 IFtype;
  UINT8 SupportedDuplexModes;
  UINT8 SupportedLoopBackModes;
} PXE_DB_GET_INIT_INFO;

typedef struct {
  UINT32 BusType; // PXE_BUSTYPE_PCI
  UINT16 Bus;
  UINT8 Device;
  UINT8 Function;
  UINT8 Config[MAX_PCI_CONFIG_LEN * 4];
} PXE_PCI_CONFIG_INFO;

typedef struct {
  // MemoryAddr and MemoryLength describe a region the caller hands to the driver;
  // PXE_DB_GET_INIT_INFO.MemoryRequired reports a size for it.
  UINT64 MemoryAddr;
  UINT32 MemoryLength;
  UINT32 LinkSpeed; // Mb/s; 0: auto
  UINT16 TxBufCnt;
  UINT16 TxBufSize;
  UINT16 RxBufCnt;
  UINT16 RxBufSize;
  UINT8 DuplexMode;
  UINT8 LoopBackMode;
} PXE_CPB_INITIALIZE;

typedef struct {
  UINT32 MemoryUsed;
  UINT16 TxBufCnt;
  UINT16 TxBufSize;
  UINT16 RxBufCnt;
  UINT16 RxBufSize;
} PXE_DB_INITIALIZE;

typedef struct {
  PXE_MAC_ADDR StationAddr;
} PXE_CPB_STATION_ADDRESS;

typedef struct {
  PXE_MAC_ADDR StationAddr;
  PXE_MAC_ADDR BroadcastAddr;
  PXE_MAC_ADDR PermanentAddr;
} PXE_DB_STATION_ADDRESS;

typedef struct {
  UINT64 Supported; // a bit per valid entry of Data
  // Worked example: Supported 0x11 marks Data[0] (total frames) and Data[4] (dropped frames) as
  // valid. Test with 1ULL << n, because n reaches 63.
  UINT64 Data[PXE_STATISTICS_MAX];
} PXE_DB_STATISTICS;

typedef struct {
  // IPv6 fills all four dwords; the OpFlags family bit says which form is present.
  UINT32 IP[4]; // IPv4 in the first dword, network order
} PXE_CPB_MCAST_IP_TO_MAC;

typedef struct {
  PXE_MAC_ADDR MAC;
} PXE_DB_MCAST_IP_TO_MAC;

typedef struct {
  UINT32 RxFrameLen;
  UINT32 Reserved;
  // Room for 32 buffer addresses after the two 4-byte fields, giving 8 + 256 bytes.
  UINT64 TxBuffer[MAX_XMIT_BUFFERS];
} PXE_DB_GET_STATUS;

typedef struct {
  PXE_MAC_ADDR SrcAddr;
  PXE_MAC_ADDR DestAddr;
  // The filled header goes to this address. Together the two 32-byte addresses place MediaHeader
  // at offset 64.
  UINT64 MediaHeader; // address of the header to fill
  UINT32 PacketLen;
  UINT16 Protocol; // in the byte order the header holds
  UINT16 MediaHeaderLen;
} PXE_CPB_FILL_HEADER;

typedef struct {
  UINT64 FragAddr;
  UINT32 FragLen;
  UINT32 Reserved;
} PXE_FRAGMENT;

typedef struct {
  PXE_MAC_ADDR SrcAddr;
  PXE_MAC_ADDR DestAddr;
  UINT32 PacketLen;
  UINT16 Protocol;
  UINT16 MediaHeaderLen;
  // FragCnt counts the used entries of FragDesc, which has room for 16. FragDesc starts at 76 = 64
  // + 4 + 2 + 2 + 2 + 2.
  UINT16 FragCnt;
  UINT16 Reserved;
  PXE_FRAGMENT FragDesc[MAX_XMIT_FRAGMENTS];
} PXE_CPB_FILL_HEADER_FRAGMENTED;

typedef struct {
  UINT64 FrameAddr;
  UINT32 DataLen;
  // Following the 8-byte address and the 4-byte length, this field ends the record at 16 bytes
  // with Reserved.
  UINT16 MediaheaderLen;
  UINT16 Reserved;
} PXE_CPB_TRANSMIT;

typedef struct {
  UINT32 FrameLen;
  UINT16 MediaheaderLen;
  // Here the 16 fragments start at offset 8, after FrameLen and the two 16-bit fields.
  UINT16 FragCnt;
  PXE_FRAGMENT FragDesc[MAX_XMIT_FRAGMENTS];
} PXE_CPB_TRANSMIT_FRAGMENTS;

typedef struct {
  // Caller-supplied buffer and its capacity for one received frame.
  UINT64 BufferAddr;
  UINT32 BufferLen;
  UINT32 Reserved;
} PXE_CPB_RECEIVE;

typedef struct {
  PXE_MAC_ADDR SrcAddr;
  PXE_MAC_ADDR DestAddr;
  // FrameLen sits at 64 after two 32-byte addresses, followed by Protocol at 68, MediaHeaderLen at
  // 70 and Type at 72, with seven reserved bytes rounding to 0x50.
  UINT32 FrameLen;
  UINT16 Protocol;
  UINT16 MediaHeaderLen;
  UINT8 Type; // PXE_FRAME_TYPE_*
  UINT8 Reserved[7];
} PXE_DB_RECEIVE;

#pragma pack(pop)

// These checks pin each packed record to the interface's byte layout, so a field that is moved,
// resized or padded fails the build instead of shifting offsets the driver reads.
static_assert(sizeof(PXE_SW_UNDI) == 32);
static_assert(OFFSET_OF(PXE_SW_UNDI, Fudge) == 5);
static_assert(OFFSET_OF(PXE_SW_UNDI, IFcnt) == 7);
static_assert(OFFSET_OF(PXE_SW_UNDI, Implementation) == 0x0C);
static_assert(OFFSET_OF(PXE_SW_UNDI, EntryPoint) == 0x10);
static_assert(OFFSET_OF(PXE_SW_UNDI, BusCnt) == 0x1B);
static_assert(OFFSET_OF(PXE_SW_UNDI, BusType) == 0x1C);
// Offsets 8, 16, 24, 26 and 28 follow from four UINT16 fields, then two UINT64 fields, then UINT16
// fields.
static_assert(sizeof(PXE_CDB) == 32);
static_assert(OFFSET_OF(PXE_CDB, CPBaddr) == 8);
static_assert(OFFSET_OF(PXE_CDB, DBaddr) == 16);
static_assert(OFFSET_OF(PXE_CDB, StatCode) == 24);
static_assert(OFFSET_OF(PXE_CDB, StatFlags) == 26);
static_assert(OFFSET_OF(PXE_CDB, IFnum) == 28);
static_assert(sizeof(PXE_CPB_START_30) == 32);
static_assert(sizeof(PXE_CPB_START_31) == 64);
// 47 rather than 48: without packing, the compiler would pad the record after the three trailing
// bytes.
static_assert(sizeof(PXE_DB_GET_INIT_INFO) == 0x2F);
static_assert(OFFSET_OF(PXE_DB_GET_INIT_INFO, NvWidth) == 0x1C);
static_assert(OFFSET_OF(PXE_DB_GET_INIT_INFO, IFtype) == 0x2C);
static_assert(sizeof(PXE_PCI_CONFIG_INFO) == 0x108);
static_assert(OFFSET_OF(PXE_PCI_CONFIG_INFO, Config) == 8);
static_assert(sizeof(PXE_CPB_INITIALIZE) == 0x1A);
static_assert(OFFSET_OF(PXE_CPB_INITIALIZE, LinkSpeed) == 12);
static_assert(sizeof(PXE_DB_INITIALIZE) == 12);
static_assert(sizeof(PXE_CPB_STATION_ADDRESS) == 32);
static_assert(sizeof(PXE_DB_STATION_ADDRESS) == 96);
// 8 bytes for Supported plus 64 * 8 bytes of Data makes 520.
static_assert(sizeof(PXE_DB_STATISTICS) == 8 + 8 * PXE_STATISTICS_MAX);
static_assert(sizeof(PXE_CPB_MCAST_IP_TO_MAC) == 0x10);
static_assert(sizeof(PXE_DB_MCAST_IP_TO_MAC) == 0x20);
static_assert(sizeof(PXE_DB_GET_STATUS) == 8 + 8 * MAX_XMIT_BUFFERS);
static_assert(sizeof(PXE_FRAGMENT) == 16);
static_assert(sizeof(PXE_CPB_FILL_HEADER) == 80);
static_assert(OFFSET_OF(PXE_CPB_FILL_HEADER, MediaHeader) == 64);
// 76 + 16 * 16 = 332. The offset 76 is not a multiple of 8, so only packing keeps the fragment
// array where the interface puts it.
static_assert(sizeof(PXE_CPB_FILL_HEADER_FRAGMENTED) == 76 + 16 * MAX_XMIT_FRAGMENTS);
static_assert(OFFSET_OF(PXE_CPB_FILL_HEADER_FRAGMENTED, FragDesc) == 76);
static_assert(sizeof(PXE_CPB_TRANSMIT) == 16);
static_assert(sizeof(PXE_CPB_TRANSMIT_FRAGMENTS) == 8 + 16 * MAX_XMIT_FRAGMENTS);
static_assert(sizeof(PXE_CPB_RECEIVE) == 16);
// 64 + 4 + 2 + 2 + 1 + 7 = 80 = 0x50.
static_assert(sizeof(PXE_DB_RECEIVE) == 0x50);
static_assert(OFFSET_OF(PXE_DB_RECEIVE, FrameLen) == 64);
static_assert(OFFSET_OF(PXE_DB_RECEIVE, Type) == 72);
