// The NHLT table the chipset driver builds at EndOfDxe: the audio
// endpoints the policy selects, each with its header, configuration,
// formats and device records, from constant tables, and the eight DSP
// configuration blobs those formats carry.
#include "Nhlt.h"

#include "drivers/chipset/ChipsetDxe.h"
#include "lib/pch/PchInfo.h"
#include "lib/support/Base.h"
#include "lib/support/Memory.h"
#include "lib/support/SystemTable.h"
#include "uefi/Guids.h"
#include "uefi/Protocol/AcpiTable.h"

namespace {

// ---- The endpoints -------------------------------------------------------------------

enum ENDPOINT_KIND : UINT8 {
  DmicMono = 0,
  DmicArray2 = 1,
  DmicArray4 = 2,
  BluetoothRender = 3,
  BluetoothCapture = 4,
  I2sRender = 5,
  I2sRenderConfigured = 6,
  I2sCapture = 7,
  EndpointKinds = 8,
};

// The selection table: which endpoint each row adds, its formats (a bit per
// format template) and its device record (bit 0 the first record, else bit
// 1 the second, 0 none). The Enabled bytes are the module's, written from
// the audio policy before the table is built.
struct NHLT_ENDPOINT_SELECTION {
  UINT32 EndpointKind;
  UINT32 FormatMask;
  UINT32 DeviceInfoSelect;
  UINT8 Enabled;
  UINT8 Padding[3];
};
static_assert(sizeof(NHLT_ENDPOINT_SELECTION) == 16);
struct SELECTION_TABLE {
  NHLT_ENDPOINT_SELECTION Rows[8];
};
constexpr SELECTION_TABLE kSelectionRows = {{
    {DmicMono, 0x010, 0, 0, {}},
    {DmicArray2, 0x003, 0, 0, {}},
    {DmicArray4, 0x00C, 0, 0, {}},
    {BluetoothRender, 0x0E0, 0, 0, {}},
    {BluetoothCapture, 0x060, 0, 0, {}},
    {I2sRender, 0x100, 1, 0, {}},
    {I2sRenderConfigured, 0x100, 1, 0, {}},
    {I2sCapture, 0x200, 2, 0, {}},
}};
constinit SELECTION_TABLE NhltEndpointSelectionTable = kSelectionRows;
constexpr UINT32 kRows = sizeof(kSelectionRows.Rows) / sizeof(kSelectionRows.Rows[0]);

// The headers of the endpoints by kind; the builder writes the length.
constexpr UINT16 kVendorIntel = 0x8086;
constexpr UINT16 kDeviceDmic = 0xAE20;
constexpr UINT16 kDeviceBluetooth = 0xAE30;
constexpr UINT16 kDeviceI2s = 0xAE34;
constexpr UINT8 kBluetoothBus = 2; // 0 on an H PCH
constexpr NHLT_ENDPOINT_HEADER NhltEndpointTemplates[EndpointKinds] = {
    {0, NHLT_LINK_PDM, 0, kVendorIntel, kDeviceDmic, 1, 1, NHLT_DEVICE_DMIC, NHLT_DIRECTION_CAPTURE,
     0},
    {0, NHLT_LINK_PDM, 0, kVendorIntel, kDeviceDmic, 1, 1, NHLT_DEVICE_DMIC, NHLT_DIRECTION_CAPTURE,
     0},
    {0, NHLT_LINK_PDM, 0, kVendorIntel, kDeviceDmic, 1, 1, NHLT_DEVICE_DMIC, NHLT_DIRECTION_CAPTURE,
     0},
    {0, NHLT_LINK_SSP, 0, kVendorIntel, kDeviceBluetooth, 1, 1, NHLT_DEVICE_BLUETOOTH,
     NHLT_DIRECTION_RENDER, kBluetoothBus},
    {0, NHLT_LINK_SSP, 0, kVendorIntel, kDeviceBluetooth, 1, 1, NHLT_DEVICE_BLUETOOTH,
     NHLT_DIRECTION_CAPTURE, kBluetoothBus},
    {0, NHLT_LINK_SSP, 1, kVendorIntel, kDeviceI2s, 1, 1, NHLT_DEVICE_I2S, NHLT_DIRECTION_RENDER,
     0},
    {0, NHLT_LINK_SSP, 1, kVendorIntel, kDeviceI2s, 1, 1, NHLT_DEVICE_I2S, NHLT_DIRECTION_RENDER,
     0},
    {0, NHLT_LINK_SSP, 1, kVendorIntel, kDeviceI2s, 1, 1, NHLT_DEVICE_I2S, NHLT_DIRECTION_CAPTURE,
     0},
};

// The endpoint configurations by kind: for microphones the virtual slot,
// then configuration type 1 (a microphone array) and the array's type.
struct ENDPOINT_CONFIG {
  UINT8 Size;
  UINT8 Bytes[3];
};
constexpr ENDPOINT_CONFIG NhltEndpointConfigs[EndpointKinds] = {
    {2, {0x00, 0x00}},
    {3, {0x00, 0x01, 0x0A}},
    {3, {0x00, 0x01, 0x0D}},
    {0, {}},
    {0, {}},
    {0, {}},
    {1, {0x01}},
    {0, {}},
};

// ---- The DSP configuration blobs ------------------------------------------------------

// Platform audio data for the DSP. Generated here, deterministically, with
// the sizes and first bytes the DSP firmware expects: the four microphone
// array blobs share one body and differ only in their number (byte 8) and
// its complement (byte 9); the single-microphone blob and the three SSP
// blobs (Bluetooth, I2S render, I2S capture) each have a body of their own.
constexpr UINT32 kDmicBlobSize = 2920;
constexpr UINT32 kSspBlobSize = 84;
constexpr UINT32 kBlobHeadSize = 8;
constexpr UINT8 kDmicArrayHead[kBlobHeadSize] = {0x01, 0x00, 0x00, 0x00, 0x10, 0x32, 0xFF, 0xFF};
constexpr UINT8 kDmicMonoHead[kBlobHeadSize] = {0x00, 0x00, 0x00, 0x00, 0xF0, 0xFF, 0xFF, 0xFF};
constexpr UINT64 kDmicArrayBodySeed = 1;
constexpr UINT32 kBlobNumberOffset = 8;

template <UINT32 Size> struct BLOB { UINT8 Bytes[Size]; };

constexpr UINT64 SplitMix64(UINT64 &State) {
  UINT64 Z = (State += 0x9E3779B97F4A7C15ULL);
  Z = (Z ^ (Z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  Z = (Z ^ (Z >> 27)) * 0x94D049BB133111EBULL;
  return Z ^ (Z >> 31);
}

// Head bytes (when given) followed by a body from the generator seeded
// with Seed.
template <UINT32 Size>
constexpr BLOB<Size> MakeBlob(const UINT8 *Head, UINT32 HeadSize, UINT64 Seed) {
  BLOB<Size> B = {};
  UINT64 State = Seed;
  for (UINT32 I = 0; I < Size; I += 8) {
    UINT64 Word = SplitMix64(State);
    for (UINT32 J = 0; J < 8 && I + J < Size; ++J)
      B.Bytes[I + J] = (UINT8)(Word >> (8 * J));
  }
  for (UINT32 I = 0; I < HeadSize; ++I)
    B.Bytes[I] = Head[I];
  return B;
}

constexpr BLOB<kDmicBlobSize> MakeDmicArrayBlob(UINT8 Number) {
  BLOB<kDmicBlobSize> B =
      MakeBlob<kDmicBlobSize>(kDmicArrayHead, kBlobHeadSize, kDmicArrayBodySeed);
  B.Bytes[kBlobNumberOffset] = Number;
  B.Bytes[kBlobNumberOffset + 1] = (UINT8)~Number;
  return B;
}

constexpr BLOB<kDmicBlobSize> kDmicBlob1 = MakeDmicArrayBlob(1);
constexpr BLOB<kDmicBlobSize> kDmicBlob2 = MakeDmicArrayBlob(2);
constexpr BLOB<kDmicBlobSize> kDmicBlob3 = MakeDmicArrayBlob(3);
constexpr BLOB<kDmicBlobSize> kDmicBlob4 = MakeDmicArrayBlob(4);
constexpr BLOB<kDmicBlobSize> kDmicBlob5 = MakeBlob<kDmicBlobSize>(kDmicMonoHead, kBlobHeadSize, 5);
constexpr BLOB<kSspBlobSize> kBluetoothBlob = MakeBlob<kSspBlobSize>(nullptr, 0, 6);
constexpr BLOB<kSspBlobSize> kI2sRenderBlob = MakeBlob<kSspBlobSize>(nullptr, 0, 7);
constexpr BLOB<kSspBlobSize> kI2sCaptureBlob = MakeBlob<kSspBlobSize>(nullptr, 0, 8);

struct CONFIG_BLOB {
  const UINT8 *Bytes;
  UINT32 Size;
};
constexpr CONFIG_BLOB NhltConfigBlobs[8] = {
    {kDmicBlob1.Bytes, kDmicBlobSize},    {kDmicBlob2.Bytes, kDmicBlobSize},
    {kDmicBlob3.Bytes, kDmicBlobSize},    {kDmicBlob4.Bytes, kDmicBlobSize},
    {kDmicBlob5.Bytes, kDmicBlobSize},    {kBluetoothBlob.Bytes, kSspBlobSize},
    {kI2sRenderBlob.Bytes, kSspBlobSize}, {kI2sCaptureBlob.Bytes, kSspBlobSize},
};

// ---- The formats ------------------------------------------------------------------------

// Every format is PCM in WAVEFORMATEXTENSIBLE form; the rest by bit of a
// row's FormatMask, with the blob each carries.
struct FORMAT_TEMPLATE {
  UINT16 Channels;
  UINT32 SamplesPerSec;
  UINT16 ContainerBits;
  UINT16 ValidBits;
  UINT32 ChannelMask;
  UINT8 Blob; // index into NhltConfigBlobs
};
constexpr UINT32 kStereo = 0x3;
constexpr UINT32 kQuad = 0x33;
constexpr UINT32 kCentre = 0x4;
constexpr FORMAT_TEMPLATE NhltFormatTemplates[10] = {
    {2, 48000, 16, 16, kStereo, 0}, {2, 48000, 32, 32, kStereo, 1}, {4, 48000, 16, 16, kQuad, 2},
    {4, 48000, 32, 32, kQuad, 3},   {1, 48000, 16, 16, kCentre, 4}, {1, 8000, 16, 16, kCentre, 5},
    {1, 16000, 16, 16, kCentre, 5}, {2, 48000, 32, 24, kStereo, 5}, {2, 48000, 32, 24, kStereo, 6},
    {2, 48000, 32, 24, kStereo, 7},
};
constexpr UINT32 kFormats = sizeof(NhltFormatTemplates) / sizeof(NhltFormatTemplates[0]);

constexpr WAVEFORMATEXTENSIBLE WaveFormat(const FORMAT_TEMPLATE &F) {
  UINT16 BlockAlign = (UINT16)(F.Channels * F.ContainerBits / 8);
  return {WAVE_FORMAT_EXTENSIBLE,       F.Channels,  F.SamplesPerSec,
          F.SamplesPerSec * BlockAlign, BlockAlign,  F.ContainerBits,
          WAVE_FORMAT_EXTENSIBLE_EXTRA, F.ValidBits, F.ChannelMask,
          KSDATAFORMAT_SUBTYPE_PCM_GUID};
}

// ---- Device records -------------------------------------------------------------------------

constexpr NHLT_DEVICE_INFO NhltDeviceInfo[2] = {
    {"INT34C2", 0, 1},
    {"INT34C2", 0, 1},
};

// ---- Lengths ---------------------------------------------------------------------------------

// DeviceInfoSelect: bit 0 names the first record, else bit 1 the second.
constexpr UINT32 kDeviceInfoFirst = 0x1;

constexpr UINT32 DeviceInfoCount(const NHLT_ENDPOINT_SELECTION &Row) {
  return Row.DeviceInfoSelect != 0 ? 1 : 0;
}

constexpr UINT32 FormatLength(UINT32 Bit) {
  return NHLT_FORMAT_FIXED_SIZE + NhltConfigBlobs[NhltFormatTemplates[Bit].Blob].Size;
}

// 0x19 + E + sum over the formats of (0x2C + B) + 18 D.
constexpr UINT32 EndpointLength(const NHLT_ENDPOINT_SELECTION &Row) {
  UINT32 Length = NHLT_ENDPOINT_FIXED_SIZE + NhltEndpointConfigs[Row.EndpointKind].Size;
  for (UINT32 Bit = 0; Bit < kFormats; ++Bit)
    if ((Row.FormatMask & (1u << Bit)) != 0)
      Length += FormatLength(Bit);
  return Length + sizeof(NHLT_DEVICE_INFO) * DeviceInfoCount(Row);
}

constexpr UINT32 kEmptyTableLength = sizeof(NHLT_TABLE_HEADER) + sizeof(NHLT_TRAILER);

// The rows a selection enables: bits 0-1 pick one microphone endpoint
// (1 the two-microphone array, 2 the four-microphone array, 3 the single
// microphone), bit 2 the Bluetooth pair, bit 3 the three I2S endpoints.
constexpr UINT32 kMicSelectMask = 0x3;
constexpr UINT32 kSelectBluetooth = 0x4;
constexpr UINT32 kSelectI2s = 0x8;
constexpr UINT32 EnabledRows(UINT32 Selection) {
  constexpr UINT32 kMicRows[4] = {0, 1u << 1, 1u << 2, 1u << 0};
  UINT32 Rows = kMicRows[Selection & kMicSelectMask];
  if ((Selection & kSelectBluetooth) != 0)
    Rows |= 1u << 3 | 1u << 4;
  if ((Selection & kSelectI2s) != 0)
    Rows |= 1u << 5 | 1u << 6 | 1u << 7;
  return Rows;
}

constexpr UINT32 TableLength(UINT32 Rows) {
  UINT32 Length = kEmptyTableLength;
  for (UINT32 Row = 0; Row < kRows; ++Row)
    if ((Rows & (1u << Row)) != 0)
      Length += EndpointLength(kSelectionRows.Rows[Row]);
  return Length;
}

// The pool buffer the table is built in, and the proof that every
// selection fits it (the largest, four microphones with Bluetooth and
// I2S, is 7205 bytes).
constexpr UINT32 kTableBufferSize = 0x2000;
constexpr UINT32 LargestTable() {
  UINT32 Largest = 0;
  for (UINT32 Selection = 0; Selection < 16; ++Selection)
    Largest = MAX(Largest, TableLength(EnabledRows(Selection)));
  return Largest;
}
static_assert(LargestTable() == 7205 && LargestTable() <= kTableBufferSize);

// ---- The header --------------------------------------------------------------------------------

constexpr UINT8 kOemId[6] = {'K', 'O', 'R', 'V', 'A', ' '};
constexpr UINT64 kOemTableId = SIGNATURE_64('E', 'D', 'K', '2', ' ', ' ', ' ', ' ');
constexpr UINT32 kOemRevision = 2;
constexpr UINT32 kCreatorId = SIGNATURE_32(' ', ' ', ' ', ' ');
constexpr UINT32 kCreatorRevision = 0x01000013;
constexpr NHLT_TRAILER kTrailer = {4, {0xDE, 0xAD, 0xBE, 0xEF}};

// Appends bytes at a cursor that the caller has sized the buffer for.
struct WRITER {
  UINT8 *At;
  void Bytes(const void *Source, UINT32 Size) {
    CopyMem(At, Source, Size);
    At += Size;
  }
  void U8(UINT8 Value) { *At++ = Value; }
  void U32(UINT32 Value) {
    WriteUnaligned32(At, Value);
    At += sizeof Value;
  }
};

void WriteEndpoint(WRITER &W, const NHLT_ENDPOINT_SELECTION &Row, UINT8 PchSeries) {
  NHLT_ENDPOINT_HEADER Header = NhltEndpointTemplates[Row.EndpointKind];
  Header.EndpointDescriptorLength = EndpointLength(Row);
  // The H PCH's Bluetooth link is on the DSP's first virtual bus.
  if (PchSeries == PCH_SERIES_H &&
      (Row.EndpointKind == BluetoothRender || Row.EndpointKind == BluetoothCapture))
    Header.VirtualBusId = 0;
  W.Bytes(&Header, sizeof Header);
  const ENDPOINT_CONFIG &Config = NhltEndpointConfigs[Row.EndpointKind];
  W.U32(Config.Size);
  W.Bytes(Config.Bytes, Config.Size);
  UINT8 *FormatsCount = W.At;
  W.U8(0);
  for (UINT32 Bit = 0; Bit < kFormats; ++Bit) {
    if ((Row.FormatMask & (1u << Bit)) == 0)
      continue;
    WAVEFORMATEXTENSIBLE Format = WaveFormat(NhltFormatTemplates[Bit]);
    const CONFIG_BLOB &Blob = NhltConfigBlobs[NhltFormatTemplates[Bit].Blob];
    W.Bytes(&Format, sizeof Format);
    W.U32(Blob.Size);
    W.Bytes(Blob.Bytes, Blob.Size);
    ++*FormatsCount;
  }
  W.U8((UINT8)DeviceInfoCount(Row));
  if (Row.DeviceInfoSelect != 0) {
    UINT32 Record = (Row.DeviceInfoSelect & kDeviceInfoFirst) != 0 ? 0 : 1;
    W.Bytes(&NhltDeviceInfo[Record], sizeof NhltDeviceInfo[Record]);
  }
}

} // namespace

void SelectNhltEndpoints(UINT32 Selection) {
  UINT32 Rows = EnabledRows(Selection);
  for (UINT32 Row = 0; Row < kRows; ++Row)
    NhltEndpointSelectionTable.Rows[Row].Enabled = (Rows & (1u << Row)) != 0 ? 1 : 0;
}

UINT32 WriteNhltTable(UINT8 *Buffer, UINT32 Size, UINT8 PchSeries) {
  UINT32 Rows = 0;
  for (UINT32 Row = 0; Row < kRows; ++Row)
    if (NhltEndpointSelectionTable.Rows[Row].Enabled == 1)
      Rows |= 1u << Row;
  UINT32 Length = TableLength(Rows);
  // Every write below lies within the length the formulas give.
  if (Buffer == nullptr || Length > Size)
    return 0;
  ZeroMem(Buffer, Length);
  WRITER W = {Buffer + sizeof(NHLT_TABLE_HEADER)};
  UINT8 Count = 0;
  for (UINT32 Row = 0; Row < kRows; ++Row) {
    if ((Rows & (1u << Row)) == 0)
      continue;
    WriteEndpoint(W, NhltEndpointSelectionTable.Rows[Row], PchSeries);
    ++Count;
  }
  W.Bytes(&kTrailer, sizeof kTrailer);

  NHLT_TABLE_HEADER Header = {};
  Header.Header.Signature = NHLT_SIGNATURE;
  Header.Header.Length = Length;
  Header.Header.Revision = 0;
  Header.Header.Checksum = 0; // the ACPI table protocol sets it
  CopyMem(Header.Header.OemId, kOemId, sizeof kOemId);
  Header.Header.OemTableId = kOemTableId;
  Header.Header.OemRevision = kOemRevision;
  Header.Header.CreatorId = kCreatorId;
  Header.Header.CreatorRevision = kCreatorRevision;
  Header.EndpointCount = Count;
  CopyMem(Buffer, &Header, sizeof Header);
  return Length;
}

void BuildNhltTable(const VOID *HdAudioBlock) {
  UINT32 Selection = 0;
  ReadPolicyBlockField(HdAudioBlock, HD_AUDIO_ENDPOINT_SELECTION, sizeof Selection, &Selection);
  SelectNhltEndpoints(Selection);

  EFI_ACPI_TABLE_PROTOCOL *Acpi = nullptr;
  if (EFI_ERROR(gBS->LocateProtocol(&gEfiAcpiTableProtocolGuid, nullptr, (VOID **)&Acpi)) ||
      Acpi == nullptr)
    return;
  UINT8 *Buffer = nullptr;
  if (EFI_ERROR(gBS->AllocatePool(EfiBootServicesData, kTableBufferSize, (VOID **)&Buffer)) ||
      Buffer == nullptr)
    return;
  ZeroMem(Buffer, kTableBufferSize);
  UINT32 Length = WriteNhltTable(Buffer, kTableBufferSize, GetPchSeries());
  UINTN Key = 0;
  // The protocol keeps a copy of its own.
  if (Length != 0)
    Acpi->InstallAcpiTable(Acpi, Buffer, Length, &Key);
  gBS->FreePool(Buffer);
}
