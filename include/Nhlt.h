// The NHLT ACPI table: how the operating system's audio driver learns which
// endpoints (digital microphones, Bluetooth and I2S links) the platform's
// audio DSP offers, in which formats, and with which DSP configuration
// blobs. The chipset driver builds it at EndOfDxe; its records are packed
// and little-endian, and most of them vary in length:
//
//   NHLT_TABLE_HEADER                      0x25 bytes, EndpointCount at 0x24
//   endpoint, EndpointCount times:
//     NHLT_ENDPOINT_HEADER                 19 bytes, EndpointDescriptorLength first
//     UINT32 E, then E bytes               the endpoint's configuration
//     UINT8 FormatsCount, then per format:
//       WAVEFORMATEXTENSIBLE               40 bytes
//       UINT32 B, then B bytes             the DSP configuration blob
//     UINT8 DeviceInfoCount (D), then D NHLT_DEVICE_INFO records
//   NHLT_TRAILER                           UINT32 4, then DE AD BE EF
//
// An endpoint's length is 0x19 + E + sum(0x2C + B) + 18 D: 0x19 counts the
// header, the E field, FormatsCount and DeviceInfoCount.
#pragma once
#include "uefi/Acpi.h"

#define NHLT_SIGNATURE SIGNATURE_32('N', 'H', 'L', 'T')

// LinkType: the DSP's link to the endpoint.
#define NHLT_LINK_PDM 2 // digital microphones
#define NHLT_LINK_SSP 3 // an I2S-style serial port
// DeviceType.
#define NHLT_DEVICE_BLUETOOTH 0
#define NHLT_DEVICE_DMIC 1
#define NHLT_DEVICE_I2S 4
// Direction.
#define NHLT_DIRECTION_RENDER 0
#define NHLT_DIRECTION_CAPTURE 1

#define WAVE_FORMAT_EXTENSIBLE 0xFFFE
// The fields of WAVEFORMATEXTENSIBLE behind the 18 bytes of WAVEFORMATEX.
#define WAVE_FORMAT_EXTENSIBLE_EXTRA 22
// KSDATAFORMAT_SUBTYPE_PCM, 00000001-0000-0010-8000-00AA00389B71.
#define KSDATAFORMAT_SUBTYPE_PCM_GUID                                                              \
  {                                                                                                \
    0x00000001, 0x0000, 0x0010, {                                                                  \
      0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71                                               \
    }                                                                                              \
  }

#pragma pack(push, 1)
struct NHLT_TABLE_HEADER {
  EFI_ACPI_DESCRIPTION_HEADER Header;
  UINT8 EndpointCount;
};

struct NHLT_ENDPOINT_HEADER {
  UINT32 EndpointDescriptorLength; // the whole endpoint, this header included
  UINT8 LinkType;
  UINT8 InstanceId;
  UINT16 VendorId;
  UINT16 DeviceId;
  UINT16 RevisionId;
  UINT32 SubsystemId;
  UINT8 DeviceType;
  UINT8 Direction;
  UINT8 VirtualBusId;
};

struct WAVEFORMATEXTENSIBLE {
  UINT16 wFormatTag; // WAVE_FORMAT_EXTENSIBLE
  UINT16 nChannels;
  UINT32 nSamplesPerSec;
  UINT32 nAvgBytesPerSec;
  UINT16 nBlockAlign;
  UINT16 wBitsPerSample; // the container
  UINT16 cbSize;         // WAVE_FORMAT_EXTENSIBLE_EXTRA
  UINT16 wValidBitsPerSample;
  UINT32 dwChannelMask;
  EFI_GUID SubFormat;
};

struct NHLT_DEVICE_INFO {
  CHAR8 DeviceId[16]; // an ACPI hardware id, NUL-padded
  UINT8 DeviceInstanceId;
  UINT8 DevicePortId;
};

struct NHLT_TRAILER {
  UINT32 CapabilitiesSize; // 4
  UINT8 Capabilities[4];   // DE AD BE EF
};
#pragma pack(pop)
static_assert(sizeof(NHLT_TABLE_HEADER) == 0x25);
static_assert(OFFSET_OF(NHLT_TABLE_HEADER, EndpointCount) == 0x24);
static_assert(sizeof(NHLT_ENDPOINT_HEADER) == 19);
static_assert(OFFSET_OF(NHLT_ENDPOINT_HEADER, SubsystemId) == 0x0C);
static_assert(OFFSET_OF(NHLT_ENDPOINT_HEADER, VirtualBusId) == 0x12);
static_assert(sizeof(WAVEFORMATEXTENSIBLE) == 40);
static_assert(OFFSET_OF(WAVEFORMATEXTENSIBLE, cbSize) == 16);
static_assert(OFFSET_OF(WAVEFORMATEXTENSIBLE, dwChannelMask) == 20);
static_assert(OFFSET_OF(WAVEFORMATEXTENSIBLE, SubFormat) == 24);
static_assert(sizeof(WAVEFORMATEXTENSIBLE) - 18 == WAVE_FORMAT_EXTENSIBLE_EXTRA);
static_assert(sizeof(NHLT_DEVICE_INFO) == 18);
static_assert(sizeof(NHLT_TRAILER) == 8);

// The fixed parts an endpoint's length counts besides its configuration,
// formats and device records, and the fixed part of each format.
#define NHLT_ENDPOINT_FIXED_SIZE (sizeof(NHLT_ENDPOINT_HEADER) + sizeof(UINT32) + 2)
#define NHLT_FORMAT_FIXED_SIZE (sizeof(WAVEFORMATEXTENSIBLE) + sizeof(UINT32))
static_assert(NHLT_ENDPOINT_FIXED_SIZE == 0x19);
static_assert(NHLT_FORMAT_FIXED_SIZE == 0x2C);
