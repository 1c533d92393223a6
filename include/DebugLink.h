// DebugLink: the exchange between the core's debug stub and a host
// debugger on COM1. A message is laid out as a UDP datagram in an
// Ethernet/IPv4 frame (DEBUGLINK_HEADER), followed by a request header and
// its payload, and framed for the serial line:
//
//   0xFA, header (42), request header (8), payload, 0xFB
//
// Between the start and end bytes every 0xFA, 0xFB, 0xFE and 0x0A is sent
// as 0xFE followed by the byte's complement; payload values are
// little-endian. Replies carry the request's code with bit 7 set.
//
// The layout is shared with host tools and kept in the diagnostics record
// (DiagRecord.h, DebugLinkPacket), so every offset is part of the format.
#pragma once
#include "uefi/UefiBaseType.h"

#define DEBUGLINK_START 0xFA
#define DEBUGLINK_END 0xFB
#define DEBUGLINK_ESCAPE 0xFE
#define DEBUGLINK_LINE_FEED 0x0A // escaped too: a terminal must never see a bare one

// Fields the stub writes into a reply's link header.
#define DEBUGLINK_ETHERTYPE_IPV4_0 0x08
#define DEBUGLINK_ETHERTYPE_IPV4_1 0x00
#define DEBUGLINK_IPV4_VERSION_IHL 0x45
#define DEBUGLINK_IPV4_PROTOCOL_UDP 17
#define DEBUGLINK_STUB_PORT 41139 // the stub's UDP source port (bytes 0xA0 0xB3)

// The line the stub prints on the terminal when a fault inside its handler
// (a request's access to what nothing backs) has brought it back to its
// recovery point; it then serves again. A host takes it for the end of the
// request that faulted.
#define DEBUGLINK_RECOVERY_LINE "Exception occurred, recovering..."

// DebugRequestCode: bits 0-6 of a request header's code; bit 7 marks a reply.
#define DEBUG_REQUEST_CODE_COUNT 32
#define DEBUG_REQUEST_REPLY 0x80
#define DEBUG_REQUEST_CONNECT 0
#define DEBUG_REQUEST_DISCONNECT 1
#define DEBUG_REQUEST_HOST_INFO 2
#define DEBUG_REQUEST_VERSION 3
#define DEBUG_REQUEST_READ_REGISTERS 7
#define DEBUG_REQUEST_WRITE_REGISTERS 8
#define DEBUG_REQUEST_RESUME 12
#define DEBUG_REQUEST_EXCEPTION_NOTICE 13 // sent by the stub to a connected host
#define DEBUG_REQUEST_REATTACH 18
#define DEBUG_REQUEST_REBOOT 19
#define DEBUG_REQUEST_READ_MEMORY 20
#define DEBUG_REQUEST_WRITE_MEMORY 21
#define DEBUG_REQUEST_SET_BREAKPOINT 22
#define DEBUG_REQUEST_REMOVE_BREAKPOINT 23
#define DEBUG_REQUEST_VERSION_STRING 24
#define DEBUG_REQUEST_READ_PHYSICAL 25
#define DEBUG_REQUEST_WRITE_PHYSICAL 26
#define DEBUG_REQUEST_READ_IO_PORT 27
#define DEBUG_REQUEST_WRITE_IO_PORT 28
#define DEBUG_REQUEST_READ_MSR 29
#define DEBUG_REQUEST_WRITE_MSR 30
#define DEBUG_REQUEST_TEXT_COMMAND 31

// Result codes of the requests that answer one.
#define DEBUG_RESULT_DONE 0
#define DEBUG_RESULT_TOO_LONG 2        // a memory read above DEBUG_READ_MEMORY_MAX
#define DEBUG_RESULT_UNSUPPORTED 3     // register flavour or port width
#define DEBUG_RESULT_NOT_DEVELOPMENT 4 // read, but not carried out on this ROM
#define DEBUG_RESULT_NO_SLOT 100       // no breakpoint slot (or refused)
#define DEBUG_RESULT_NOT_FOUND 101     // no such breakpoint (or refused)
#define DEBUG_READ_MEMORY_MAX 1024

// Register flavours of the register requests: the IA32 ones are the x64
// context's fields cut to 32 bits.
#define DEBUG_FLAVOUR_IA32_REGISTERS 1 // 16 UINT32
#define DEBUG_FLAVOUR_IA32_FLOATING 2  // DEBUG_FLOATING_STATE_SIZE zero bytes
#define DEBUG_FLAVOUR_IA32_EXCEPTION 3 // vector, error code, CR2: UINT32 each
#define DEBUG_FLAVOUR_X64_REGISTERS 4  // 21 UINT64
#define DEBUG_FLAVOUR_X64_FLOATING 5
#define DEBUG_FLAVOUR_X64_EXCEPTION 6 // UINT32 vector, UINT32 error code, UINT64 CR2
#define DEBUG_FLAVOUR_IA32_DEBUG 10   // DR0-DR3, 0, 0, DR6, DR7: UINT32 each
#define DEBUG_FLAVOUR_X64_DEBUG 11    // the same, UINT64 each
#define DEBUG_FLOATING_STATE_SIZE 524

// HostInfo's processor type of the x64 context flavour.
#define DEBUG_HOST_PROCESSOR_X64 0x01000007

// A text command and its answer (request DEBUG_REQUEST_TEXT_COMMAND): the
// command word and its arguments in, "OK!" or "NO!" and data out.
#define DEBUG_TEXT_COMMAND_SIZE 90

#pragma pack(push, 1)

// Ethernet, IPv4 and UDP headers; each field in network byte order.
typedef struct {
  UINT8 DestinationMac[6];
  UINT8 SourceMac[6];
  UINT8 EtherType[2];
  UINT8 VersionAndLength;
  UINT8 TypeOfService;
  UINT8 TotalLength[2];
  UINT8 Identification[2];
  UINT8 FlagsAndFragment[2];
  UINT8 TimeToLive;
  UINT8 Protocol;
  UINT8 HeaderChecksum[2];
  UINT8 SourceAddress[4];
  UINT8 DestinationAddress[4];
  UINT8 SourcePort[2];
  UINT8 DestinationPort[2];
  UINT8 UdpLength[2];
  UINT8 UdpChecksum[2];
} DEBUGLINK_HEADER;

typedef struct {
  UINT8 Code; // DebugRequestCode, DEBUG_REQUEST_REPLY set in replies
  UINT8 Sequence;
  UINT16 Length; // this header and the payload
  UINT32 Key;
} DEBUG_REQUEST_HEADER;

// The current request; a reply is built in the same bytes.
typedef struct {
  DEBUGLINK_HEADER Link;
  DEBUG_REQUEST_HEADER Request;
} DEBUGLINK_PACKET;

#pragma pack(pop)

static_assert(sizeof(DEBUGLINK_HEADER) == 42);
static_assert(OFFSET_OF(DEBUGLINK_HEADER, EtherType) == 12);
static_assert(OFFSET_OF(DEBUGLINK_HEADER, VersionAndLength) == 14);
static_assert(OFFSET_OF(DEBUGLINK_HEADER, Protocol) == 23);
static_assert(OFFSET_OF(DEBUGLINK_HEADER, SourceAddress) == 26);
static_assert(OFFSET_OF(DEBUGLINK_HEADER, DestinationAddress) == 30);
static_assert(OFFSET_OF(DEBUGLINK_HEADER, SourcePort) == 34);
static_assert(OFFSET_OF(DEBUGLINK_HEADER, DestinationPort) == 36);
static_assert(OFFSET_OF(DEBUGLINK_HEADER, UdpLength) == 38);
static_assert(OFFSET_OF(DEBUGLINK_HEADER, UdpChecksum) == 40);
static_assert(sizeof(DEBUG_REQUEST_HEADER) == 8);
static_assert(OFFSET_OF(DEBUG_REQUEST_HEADER, Length) == 2);
static_assert(OFFSET_OF(DEBUG_REQUEST_HEADER, Key) == 4);
static_assert(sizeof(DEBUGLINK_PACKET) == 50);
