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

// DebugRequestCode: bits 0-6 of a request header's code; bit 7 marks a reply.
#define DEBUG_REQUEST_CODE_COUNT 32
#define DEBUG_REQUEST_REPLY 0x80
#define DEBUG_REQUEST_EXCEPTION_NOTICE 13 // sent by the stub to a connected host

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
