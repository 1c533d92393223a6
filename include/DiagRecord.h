// The diagnostics record ("VKT!"): boot log, debug flags, debugger
// connection state, breakpoint slots and panic message, carried from the
// earlier boot phase into the DXE core. Its layout is shared with the
// earlier phase, so every offset is part of the format.
#pragma once
#include "lib/hal/DebugRegisters.h"
#include "DebugLink.h"
#include "uefi/UefiBaseType.h"

#define DIAG_RECORD_SIGNATURE SIGNATURE_32('V', 'K', 'T', '!')
#define DIAG_RECORD_VERSION 13
#define DIAG_RECORD_SIZE 0x13F9
#define DIAG_EARLY_RING_SIZE 0x1000

// GUID-extension HOB whose data (at HOB offset 0x18) is a UINT32: the
// address of the earlier phase's record; the core writes its own there.
#define DIAG_RECORD_HOB_GUID                                                                       \
  {                                                                                                \
    0x0967a8b4, 0x0093, 0x4756, {                                                                  \
      0xb6, 0x75, 0x8b, 0x1b, 0x7e, 0x79, 0x6a, 0x67                                               \
    }                                                                                              \
  }

// PanicHandoverFlags bits.
#define DIAG_HANDOVER_TO_COPROCESSOR 0x01
#define DIAG_HANDOVER_END_MARK 0x02 // write LGPE after the stream

// StubFlags bits.
#define DIAG_STUB_STOP_AT_POST_CODE 0x01
#define DIAG_STUB_POST_CODE_TRACE 0x02
#define DIAG_STUB_HANDLING_MASK 0x07
#define DIAG_STUB_BREAK_AT_START 0x10

// DebugFeatureFlags bits.
#define DIAG_FEATURE_BREAK_AT_START 0x400

// A slot's type and length code are DR7's codes (lib/hal/DebugRegisters.h);
// type 4, which DR7 has not, marks a free slot.
#define DIAG_BREAKPOINT_TYPE_EXECUTE DR7_TYPE_EXECUTE
#define DIAG_BREAKPOINT_TYPE_WRITE DR7_TYPE_WRITE
#define DIAG_BREAKPOINT_TYPE_IO DR7_TYPE_IO
#define DIAG_BREAKPOINT_TYPE_ACCESS DR7_TYPE_ACCESS
#define DIAG_BREAKPOINT_TYPE_FREE 4
#define DIAG_BREAKPOINT_LENGTH_1 DR7_LENGTH_1
#define DIAG_BREAKPOINT_LENGTH_2 DR7_LENGTH_2
#define DIAG_BREAKPOINT_LENGTH_8 DR7_LENGTH_8
#define DIAG_BREAKPOINT_LENGTH_4 DR7_LENGTH_4

// The panic record's ring in the core's PanicRegion.
#define PANIC_REGION_RING_SIZE 0x13FEF8
#define PANIC_RECORD_MAGIC SIGNATURE_32('R', 'R', 'U', 'A')
#define PANIC_RECORD_HEADLINE_SIZE 112

// DebugRegionTable: where the core keeps its diagnostic regions, for host
// debuggers. Tag "CORE", three entries.
#define DEBUG_REGION_TABLE_TAG SIGNATURE_32('C', 'O', 'R', 'E')
#define DEBUG_REGION_ID_PANIC_RING 0x00020005 // the PanicRegion ring and its write index
#define DEBUG_REGION_ID_CORE_CONSTANTS 0x00010004
#define DEBUG_REGION_ID_MEMORY_MAP 0x00010003 // head of the core's memory-map list

#pragma pack(push, 1)

// One hardware breakpoint slot as kept in the record: the debug register's
// address (a linear address or an I/O port) and its DR7 type and length
// codes. Type DIAG_BREAKPOINT_TYPE_FREE marks a slot that holds nothing.
typedef struct {
  UINT64 Address;
  UINT8 Armed;       // its DR7 enable bits are set
  UINT8 Used;        // the slot is taken
  UINT32 Type;       // DR7 R/W code, or DIAG_BREAKPOINT_TYPE_FREE
  UINT32 LengthCode; // DR7 LEN code
} HARDWARE_BREAKPOINT_SLOT;

typedef union {
  UINT8 Bytes[18];
  HARDWARE_BREAKPOINT_SLOT Slot;
} DIAG_BREAKPOINT_SLOT;

typedef struct {
  UINT32 Signature;                                // 0x0000
  UINT32 Version;                                  // 0x0004
  UINT8 DevelopmentRom;                            // 0x0008
  UINT8 ResumeRequested;                           // 0x0009
  UINT32 ExceptionCount;                           // 0x000A
  UINT32 LastPostCode;                             // 0x000E
  UINT8 Reserved12;                                // 0x0012
  UINT8 SerialAttached;                            // 0x0013
  UINT8 DumpSuppress;                              // 0x0014
  UINT8 EarlyPanicRecord[0x88];                    // 0x0015
  UINT8 EarlyRing[DIAG_EARLY_RING_SIZE];           // 0x009D
  UINT32 BootLogWriteIndex;                        // 0x109D
  UINT32 BootLogReadIndex;                         // 0x10A1
  UINT64 PanicRegionPointer;                       // 0x10A5
  UINT8 Reserved10AD[0x177];                       // 0x10AD
  DIAG_BREAKPOINT_SLOT HardwareBreakpointSlots[4]; // 0x1224
  UINT8 Reserved126C[0x50];                        // 0x126C
  UINT32 StubFlags;                                // 0x12BC
  UINT32 PostCodeStopValue;                        // 0x12C0
  DEBUGLINK_PACKET DebugLinkPacket;                // 0x12C4: the current request, or the reply
  // UDP ports of replies and of exception notices: the two bytes the host
  // sent, in reverse order (so a reply writes the value big-endian).
  UINT16 ReplyPort;           // 0x12F6
  UINT8 HostConnected;        // 0x12F8
  UINT32 HostAddress;         // 0x12F9: IPv4 address bytes as received
  UINT16 ExceptionPort;       // 0x12FD
  UINT8 ExceptionSequence;    // 0x12FF
  UINT8 ReplyOpen;            // 0x1300
  UINT8 PendingResetType;     // 0x1301
  UINT32 DebugFeatureFlags;   // 0x1302
  UINT16 MemOptions;          // 0x1306
  UINT8 Reserved1308;         // 0x1308
  CHAR8 FirmwareIdText[46];   // 0x1309
  UINT8 Reserved1337[2];      // 0x1337
  UINT64 ReadWindowLow;       // 0x1339
  UINT64 ReadWindowHigh;      // 0x1341
  UINT64 PanicHandoverFlags;  // 0x1349
  UINT64 DebugPrintMask;      // 0x1351
  UINT32 PanicKind;           // 0x1359
  CHAR8 PanicMessage[100];    // 0x135D
  UINT8 DebugRegionTable[56]; // 0x13C1
} DIAG_RECORD;

// Header of a panic record: what precedes the ring in the PanicRegion and
// in the record's EarlyPanicRecord.
typedef struct {
  UINT32 Magic; // "RRUA"
  UINT32 Crc32; // over bytes 0x08 up to the end of the ring
  UINT64 Version;
  UINT32 HeaderSize;
  UINT32 TextLength;
  CHAR8 Headline[PANIC_RECORD_HEADLINE_SIZE];
} PANIC_RECORD_HEADER;

typedef struct {
  UINT32 Id;
  UINT32 Size;
  UINT64 Address;
} DEBUG_REGION_ENTRY;

typedef struct {
  UINT32 Tag;
  UINT32 Count;
  DEBUG_REGION_ENTRY Entries[3];
} DEBUG_REGION_TABLE;

#pragma pack(pop)

static_assert(sizeof(HARDWARE_BREAKPOINT_SLOT) == 18);
static_assert(OFFSET_OF(HARDWARE_BREAKPOINT_SLOT, Armed) == 8);
static_assert(OFFSET_OF(HARDWARE_BREAKPOINT_SLOT, Used) == 9);
static_assert(OFFSET_OF(HARDWARE_BREAKPOINT_SLOT, Type) == 10);
static_assert(OFFSET_OF(HARDWARE_BREAKPOINT_SLOT, LengthCode) == 14);
static_assert(sizeof(DIAG_BREAKPOINT_SLOT) == 18);
static_assert(sizeof(PANIC_RECORD_HEADER) == 0x88);
static_assert(OFFSET_OF(PANIC_RECORD_HEADER, TextLength) == 0x14);
static_assert(OFFSET_OF(PANIC_RECORD_HEADER, Headline) == 0x18);
static_assert(sizeof(DEBUG_REGION_ENTRY) == 16);
static_assert(sizeof(DEBUG_REGION_TABLE) == 56);

static_assert(sizeof(DIAG_RECORD) == DIAG_RECORD_SIZE);
static_assert(OFFSET_OF(DIAG_RECORD, DevelopmentRom) == 0x0008);
static_assert(OFFSET_OF(DIAG_RECORD, ExceptionCount) == 0x000A);
static_assert(OFFSET_OF(DIAG_RECORD, LastPostCode) == 0x000E);
static_assert(OFFSET_OF(DIAG_RECORD, SerialAttached) == 0x0013);
static_assert(OFFSET_OF(DIAG_RECORD, DumpSuppress) == 0x0014);
static_assert(OFFSET_OF(DIAG_RECORD, EarlyPanicRecord) == 0x0015);
static_assert(OFFSET_OF(DIAG_RECORD, EarlyRing) == 0x009D);
static_assert(OFFSET_OF(DIAG_RECORD, BootLogWriteIndex) == 0x109D);
static_assert(OFFSET_OF(DIAG_RECORD, BootLogReadIndex) == 0x10A1);
static_assert(OFFSET_OF(DIAG_RECORD, PanicRegionPointer) == 0x10A5);
static_assert(OFFSET_OF(DIAG_RECORD, HardwareBreakpointSlots) == 0x1224);
static_assert(OFFSET_OF(DIAG_RECORD, StubFlags) == 0x12BC);
static_assert(OFFSET_OF(DIAG_RECORD, PostCodeStopValue) == 0x12C0);
static_assert(OFFSET_OF(DIAG_RECORD, DebugLinkPacket) == 0x12C4);
static_assert(OFFSET_OF(DIAG_RECORD, ReplyPort) == 0x12F6);
static_assert(OFFSET_OF(DIAG_RECORD, HostConnected) == 0x12F8);
static_assert(OFFSET_OF(DIAG_RECORD, HostAddress) == 0x12F9);
static_assert(OFFSET_OF(DIAG_RECORD, ExceptionPort) == 0x12FD);
static_assert(OFFSET_OF(DIAG_RECORD, ExceptionSequence) == 0x12FF);
static_assert(OFFSET_OF(DIAG_RECORD, ReplyOpen) == 0x1300);
static_assert(OFFSET_OF(DIAG_RECORD, PendingResetType) == 0x1301);
static_assert(OFFSET_OF(DIAG_RECORD, DebugFeatureFlags) == 0x1302);
static_assert(OFFSET_OF(DIAG_RECORD, MemOptions) == 0x1306);
static_assert(OFFSET_OF(DIAG_RECORD, FirmwareIdText) == 0x1309);
static_assert(OFFSET_OF(DIAG_RECORD, ReadWindowLow) == 0x1339);
static_assert(OFFSET_OF(DIAG_RECORD, ReadWindowHigh) == 0x1341);
static_assert(OFFSET_OF(DIAG_RECORD, PanicHandoverFlags) == 0x1349);
static_assert(OFFSET_OF(DIAG_RECORD, DebugPrintMask) == 0x1351);
static_assert(OFFSET_OF(DIAG_RECORD, PanicKind) == 0x1359);
static_assert(OFFSET_OF(DIAG_RECORD, PanicMessage) == 0x135D);
static_assert(OFFSET_OF(DIAG_RECORD, DebugRegionTable) == 0x13C1);
