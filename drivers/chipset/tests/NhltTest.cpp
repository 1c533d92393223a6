// The NHLT table at EndOfDxe, read back from what the ACPI table protocol
// received by a parser of this test's own: every endpoint selection on
// both PCH series against the endpoints, formats, blobs and device records
// the audio DSP expects; what the NVS area learns of it; the early
// steppings' buffer; and the boards without a table.
#include <cstring>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "Nhlt.h"
#include "drivers/chipset/tests/ChipsetTestSupport.h"
#include "emu/standins/AcpiTables.h"
#include "lib/support/SystemTable.h"
#include "uefi/Guids.h"

namespace {

using chipsettest::ChipsetTest;

// ---- A parser of the table, independent of the driver's records -------------------------

struct Reader {
  const std::vector<uint8_t> &B;
  size_t At = 0;
  bool Ok = true;
  // Copies Width bytes (at most 8) into the low bytes of a zeroed uint64_t, so on a little-endian
  // host it yields a little-endian field of that width. At is tested first so that B.size() - At
  // cannot wrap: with 10 bytes, At 8 and Width 4, 4 > 2 fails. A failure returns 0, leaves At
  // where it was and keeps Ok false for every later read.
  uint64_t Take(size_t Width) {
    uint64_t V = 0;
    if (At > B.size() || Width > B.size() - At) {
      Ok = false;
      return 0;
    }
    std::memcpy(&V, &B[At], Width);
    At += Width;
    return V;
  }
  // The same bounds rule for a run of N bytes whose count usually comes from the table itself, so
  // a wrong length field clears Ok instead of reading past the vector.
  std::vector<uint8_t> Bytes(size_t N) {
    if (At > B.size() || N > B.size() - At) {
      Ok = false;
      return {};
    }
    std::vector<uint8_t> Out(B.begin() + At, B.begin() + At + N);
    At += N;
    return Out;
  }
};

struct Format {
  uint16_t Tag, Channels;
  uint32_t Rate, BytesPerSecond;
  uint16_t BlockAlign, Bits, Extra, ValidBits;
  uint32_t ChannelMask;
  std::vector<uint8_t> SubFormat;
  std::vector<uint8_t> Blob;
};

struct DeviceInfo {
  std::vector<uint8_t> Id;
  uint8_t Instance, Port;
};

struct Endpoint {
  uint32_t Length;
  uint8_t Link, Instance;
  uint16_t Vendor, Device, Revision;
  uint32_t Subsystem;
  uint8_t Type, Direction, Bus;
  std::vector<uint8_t> Config;
  std::vector<Format> Formats;
  std::vector<DeviceInfo> Devices;
  // Offset of the endpoint's own length field, from which the parser checks where the endpoint
  // must end.
  size_t Start;
};

struct Table {
  std::vector<uint8_t> Header; // 0x24 bytes
  uint8_t Count;
  std::vector<Endpoint> Endpoints;
  std::vector<uint8_t> Trailer;
  bool WellFormed;
};

// Reads the layout in order: a 0x24-byte header, a one-byte endpoint count, the endpoints, then an
// 8-byte trailer. Loops stop after the first failed read, but a partly read endpoint is still
// pushed. WellFormed needs every read in bounds, each endpoint ending where its length says, and
// no byte after the trailer.
Table Parse(const std::vector<uint8_t> &Bytes) {
  Table T;
  Reader R{Bytes};
  T.Header = R.Bytes(0x24);
  T.Count = (uint8_t)R.Take(1);
  for (unsigned E = 0; E < T.Count && R.Ok; ++E) {
    Endpoint P;
    P.Start = R.At;
    P.Length = (uint32_t)R.Take(4);
    P.Link = (uint8_t)R.Take(1);
    P.Instance = (uint8_t)R.Take(1);
    P.Vendor = (uint16_t)R.Take(2);
    P.Device = (uint16_t)R.Take(2);
    P.Revision = (uint16_t)R.Take(2);
    P.Subsystem = (uint32_t)R.Take(4);
    P.Type = (uint8_t)R.Take(1);
    P.Direction = (uint8_t)R.Take(1);
    P.Bus = (uint8_t)R.Take(1);
    // A 4-byte length, then that many configuration bytes; the format and device counts after it
    // are one byte each, so at most 255 of either.
    P.Config = R.Bytes((size_t)R.Take(4));
    unsigned Formats = (unsigned)R.Take(1);
    for (unsigned F = 0; F < Formats && R.Ok; ++F) {
      Format W;
      W.Tag = (uint16_t)R.Take(2);
      W.Channels = (uint16_t)R.Take(2);
      W.Rate = (uint32_t)R.Take(4);
      W.BytesPerSecond = (uint32_t)R.Take(4);
      W.BlockAlign = (uint16_t)R.Take(2);
      W.Bits = (uint16_t)R.Take(2);
      W.Extra = (uint16_t)R.Take(2);
      W.ValidBits = (uint16_t)R.Take(2);
      W.ChannelMask = (uint32_t)R.Take(4);
      W.SubFormat = R.Bytes(16);
      W.Blob = R.Bytes((size_t)R.Take(4));
      P.Formats.push_back(W);
    }
    unsigned Devices = (unsigned)R.Take(1);
    for (unsigned D = 0; D < Devices && R.Ok; ++D) {
      DeviceInfo I;
      I.Id = R.Bytes(16);
      I.Instance = (uint8_t)R.Take(1);
      I.Port = (uint8_t)R.Take(1);
      P.Devices.push_back(I);
    }
    // The length must say where the next endpoint begins.
    if (P.Start + P.Length != R.At)
      R.Ok = false;
    T.Endpoints.push_back(P);
  }
  T.Trailer = R.Bytes(8);
  T.WellFormed = R.Ok && R.At == Bytes.size();
  return T;
}

std::vector<uint8_t> InstalledNhlt() {
  const emu::standins::AcpiTableRecord *R = emu::standins::FindAcpiTable(NHLT_SIGNATURE);
  if (R == nullptr)
    return {};
  const uint8_t *P = (const uint8_t *)(uintptr_t)R->Address;
  return std::vector<uint8_t>(P, P + R->Length);
}

// 64-bit FNV-1a over the bytes in order; the golden values in kBlobHashes depend on these two
// constants.
uint64_t Fnv1a(const std::vector<uint8_t> &Bytes) {
  uint64_t H = 0xCBF29CE484222325ULL;
  for (uint8_t B : Bytes)
    H = (H ^ B) * 0x100000001B3ULL;
  return H;
}

// ---- What the DSP expects ----------------------------------------------------------------

// The endpoint kinds: their header fields, configuration bytes, formats
// (bits) and device records.
struct Kind {
  uint8_t Link, Instance;
  uint16_t Device;
  // Bus is what an LP PCH gets; on an H PCH the Link 3, Type 0 kinds expect 0 instead.
  uint8_t Type, Direction, Bus; // Bus: on an LP PCH
  std::vector<uint8_t> Config;
  // Indices into kFormats, in the order the formats appear in the endpoint.
  std::vector<int> Formats;
  bool DeviceRecord;
};
// Indexed by the numbers in SelectionCase::Kinds.
const Kind kKinds[8] = {
    {2, 0, 0xAE20, 1, 1, 0, {0x00, 0x00}, {4}, false},
    {2, 0, 0xAE20, 1, 1, 0, {0x00, 0x01, 0x0A}, {0, 1}, false},
    {2, 0, 0xAE20, 1, 1, 0, {0x00, 0x01, 0x0D}, {2, 3}, false},
    {3, 0, 0xAE30, 0, 0, 2, {}, {5, 6, 7}, false},
    {3, 0, 0xAE30, 0, 1, 2, {}, {5, 6}, false},
    {3, 1, 0xAE34, 4, 0, 0, {}, {8}, true},
    {3, 1, 0xAE34, 4, 0, 0, {0x01}, {8}, true},
    {3, 1, 0xAE34, 4, 1, 0, {}, {9}, true},
};

// In every row BlockAlign is Channels * Bits / 8 and BytesPerSecond is Rate * BlockAlign: four
// channels of 32 bits give 16, and 48000 * 16 = 768000.
struct FormatRow {
  uint16_t Channels;
  uint32_t Rate;
  uint16_t Bits, ValidBits;
  uint32_t Mask;
  uint16_t BlockAlign;
  uint32_t BytesPerSecond;
  // Several rows share the name "bluetooth", so they expect one identical blob.
  const char *Blob; // its name, for the golden hash
};
const FormatRow kFormats[10] = {
    {2, 48000, 16, 16, 0x3, 4, 192000, "dmic1"},
    {2, 48000, 32, 32, 0x3, 8, 384000, "dmic2"},
    {4, 48000, 16, 16, 0x33, 8, 384000, "dmic3"},
    {4, 48000, 32, 32, 0x33, 16, 768000, "dmic4"},
    {1, 48000, 16, 16, 0x4, 2, 96000, "dmic5"},
    {1, 8000, 16, 16, 0x4, 2, 16000, "bluetooth"},
    {1, 16000, 16, 16, 0x4, 2, 32000, "bluetooth"},
    {2, 48000, 32, 24, 0x3, 8, 384000, "bluetooth"},
    {2, 48000, 32, 24, 0x3, 8, 384000, "i2s-render"},
    {2, 48000, 32, 24, 0x3, 8, 384000, "i2s-capture"},
};

// The blobs as the DSP firmware of this board knows them: a change of the
// generator is a change of the platform's audio data.
const std::map<std::string, uint64_t> kBlobHashes = {
    {"dmic1", 10360398301984896384ULL},      {"dmic2", 13389956762370487302ULL},
    {"dmic3", 1614008515350619336ULL},       {"dmic4", 8279098459151895938ULL},
    {"dmic5", 13257112145224035614ULL},      {"bluetooth", 2103119335064026346ULL},
    {"i2s-render", 16140431284953387983ULL}, {"i2s-capture", 6604105256025369798ULL},
};

// Every format's 16-byte SubFormat must equal these bytes.
const uint8_t kPcm[16] = {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,
                          0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};

// Length is the whole table; EndpointLengths has one entry per kind, each counted from the
// endpoint's length field.
struct SelectionCase {
  uint32_t Selection;
  bool SeriesH;
  uint32_t Length;
  std::vector<int> Kinds; // in table order
  std::vector<uint32_t> EndpointLengths;
};

void PrintTo(const SelectionCase &C, std::ostream *Os) {
  *Os << "selection " << C.Selection << (C.SeriesH ? " H" : " LP");
}

class NhltSelectionTest : public ChipsetTest,
                          public ::testing::WithParamInterface<SelectionCase> {};

TEST_P(NhltSelectionTest, TheTableHoldsTheSelectedEndpoints) {
  const SelectionCase &C = GetParam();
  Chipset.Model.LpcDeviceId = C.SeriesH ? chipsettest::kLpcDeviceIdH : chipsettest::kLpcDeviceIdLp;
  Chipset.StandIns.HdAudioEndpoints = C.Selection;
  StartBoard();
  ASSERT_EQ(StartDriver(), EFI_SUCCESS);
  // The table is built and installed at EndOfDxe, so nothing can be read back before this signal.
  Signal(gEfiEndOfDxeEventGroupGuid);

  std::vector<uint8_t> Bytes = InstalledNhlt();
  ASSERT_EQ(Bytes.size(), C.Length);
  Table T = Parse(Bytes);
  ASSERT_TRUE(T.WellFormed);
  // The header, summed by the protocol.
  uint8_t Sum = 0;
  // Every byte of the table counts, not only the header, and the sum wraps modulo 256.
  for (uint8_t B : Bytes)
    Sum = (uint8_t)(Sum + B);
  EXPECT_EQ(Sum, 0);
  EXPECT_EQ(std::memcmp(T.Header.data(), "NHLT", 4), 0);
  EXPECT_EQ(T.Header[8], 0); // revision
  EXPECT_EQ(std::string((const char *)&T.Header[10], 6), "KORVA ");
  EXPECT_EQ(std::string((const char *)&T.Header[16], 8), "EDK2    ");
  // A little-endian 16-bit field, assembled by hand from bytes 24 and 25.
  EXPECT_EQ(T.Header[24] | T.Header[25] << 8, 2);
  EXPECT_EQ(std::string((const char *)&T.Header[28], 4), "    ");
  EXPECT_EQ(T.Header[32] | T.Header[33] << 8 | T.Header[34] << 16 | T.Header[35] << 24, 0x01000013);
  EXPECT_EQ(T.Trailer, (std::vector<uint8_t>{4, 0, 0, 0, 0xDE, 0xAD, 0xBE, 0xEF}));

  ASSERT_EQ(T.Count, C.Kinds.size());
  for (size_t E = 0; E < C.Kinds.size(); ++E) {
    const Endpoint &P = T.Endpoints[E];
    const Kind &K = kKinds[C.Kinds[E]];
    SCOPED_TRACE("endpoint " + std::to_string(E) + " of kind " + std::to_string(C.Kinds[E]));
    EXPECT_EQ(P.Length, C.EndpointLengths[E]);
    EXPECT_EQ(P.Link, K.Link);
    EXPECT_EQ(P.Instance, K.Instance);
    EXPECT_EQ(P.Vendor, 0x8086);
    EXPECT_EQ(P.Device, K.Device);
    EXPECT_EQ(P.Revision, 1);
    EXPECT_EQ(P.Subsystem, 1u);
    EXPECT_EQ(P.Type, K.Type);
    EXPECT_EQ(P.Direction, K.Direction);
    // Kinds 3 and 4 expect bus 2 on LP and 0 on H; every other kind has the same bus on both
    // series.
    EXPECT_EQ(P.Bus, C.SeriesH && K.Link == 3 && K.Type == 0 ? 0 : K.Bus);
    EXPECT_EQ(P.Config, K.Config);
    ASSERT_EQ(P.Formats.size(), K.Formats.size());
    for (size_t F = 0; F < K.Formats.size(); ++F) {
      const Format &W = P.Formats[F];
      const FormatRow &Row = kFormats[K.Formats[F]];
      SCOPED_TRACE("format bit " + std::to_string(K.Formats[F]));
      // Tag and Extra (22) are the same for every format.
      EXPECT_EQ(W.Tag, 0xFFFE);
      EXPECT_EQ(W.Channels, Row.Channels);
      EXPECT_EQ(W.Rate, Row.Rate);
      EXPECT_EQ(W.BytesPerSecond, Row.BytesPerSecond);
      EXPECT_EQ(W.BlockAlign, Row.BlockAlign);
      EXPECT_EQ(W.Bits, Row.Bits);
      EXPECT_EQ(W.Extra, 22);
      EXPECT_EQ(W.ValidBits, Row.ValidBits);
      EXPECT_EQ(W.ChannelMask, Row.Mask);
      EXPECT_EQ(W.SubFormat, std::vector<uint8_t>(kPcm, kPcm + 16));
      std::string Blob = Row.Blob;
      // rfind from position 0 is a prefix test.
      bool Dmic = Blob.rfind("dmic", 0) == 0;
      // Microphone-array blobs are 2920 bytes and the others 84; the size is asserted so the head
      // comparison below stays within the blob.
      ASSERT_EQ(W.Blob.size(), Dmic ? 2920u : 84u);
      if (Dmic) {
        std::vector<uint8_t> Head(W.Blob.begin(), W.Blob.begin() + 8);
        EXPECT_EQ(Head, Blob == "dmic5"
                            ? (std::vector<uint8_t>{0, 0, 0, 0, 0xF0, 0xFF, 0xFF, 0xFF})
                            : (std::vector<uint8_t>{1, 0, 0, 0, 0x10, 0x32, 0xFF, 0xFF}));
      }
      // at() throws for a name missing from the map, which fails the test.
      EXPECT_EQ(Fnv1a(W.Blob), kBlobHashes.at(Blob)) << Blob;
    }
    // Every endpoint ends with its device-record count, 0 when it has none.
    if (K.DeviceRecord) {
      ASSERT_EQ(P.Devices.size(), 1u);
      std::vector<uint8_t> Id(16, 0);
      std::memcpy(Id.data(), "INT34C2", 7);
      EXPECT_EQ(P.Devices[0].Id, Id);
      EXPECT_EQ(P.Devices[0].Instance, 0);
      EXPECT_EQ(P.Devices[0].Port, 1);
    } else {
      EXPECT_TRUE(P.Devices.empty());
      // With no device records the endpoint's last byte is its record count, so Start + Length - 1
      // must hold 0.
      EXPECT_EQ(Bytes[P.Start + P.Length - 1], 0);
    }
  }

  // The NVS area names the installed copy.
  const emu::standins::AcpiTableRecord *R = emu::standins::FindAcpiTable(NHLT_SIGNATURE);
  ASSERT_NE(Nvs(), nullptr);
  // The NVS fields must point at the protocol's installed copy, not at the driver's own buffer.
  EXPECT_EQ((UINT64)Nvs()->NhltAddress, R->Address);
  EXPECT_EQ((UINT32)Nvs()->NhltLength, C.Length);
}

// The low two selection bits pick the array kind (1, 2, 3 give kinds 1, 2, 0), bit 2 adds kinds 3
// and 4, and bit 3 adds kinds 5, 6 and 7. Lengths match across series: 0x0 gives 0x24 + 1 + 8 =
// 45, and 0xF gives 45 + 2991 + 409 + 281 + 171 + 172 + 171 = 4240.
INSTANTIATE_TEST_SUITE_P(
    Selections, NhltSelectionTest,
    ::testing::ValuesIn(std::vector<SelectionCase>{
        {0x0, true, 45, {}, {}},
        {0x0, false, 45, {}, {}},
        {0x1, true, 6001, {1}, {5956}},
        {0x1, false, 6001, {1}, {5956}},
        {0x2, true, 6001, {2}, {5956}},
        {0x2, false, 6001, {2}, {5956}},
        {0x3, true, 3036, {0}, {2991}},
        {0x3, false, 3036, {0}, {2991}},
        {0x4, true, 735, {3, 4}, {409, 281}},
        {0x4, false, 735, {3, 4}, {409, 281}},
        {0x8, true, 559, {5, 6, 7}, {171, 172, 171}},
        {0x8, false, 559, {5, 6, 7}, {171, 172, 171}},
        {0xE, true, 7205, {2, 3, 4, 5, 6, 7}, {5956, 409, 281, 171, 172, 171}},
        {0xE, false, 7205, {2, 3, 4, 5, 6, 7}, {5956, 409, 281, 171, 172, 171}},
        {0xF, true, 4240, {0, 3, 4, 5, 6, 7}, {2991, 409, 281, 171, 172, 171}},
        {0xF, false, 4240, {0, 3, 4, 5, 6, 7}, {2991, 409, 281, 171, 172, 171}},
    }),
    [](const ::testing::TestParamInfo<SelectionCase> &I) {
      // gtest needs alphanumeric names, so a case is named as in Selection15H or Selection0Lp.
      return "Selection" + std::to_string(I.param.Selection) + (I.param.SeriesH ? "H" : "Lp");
    });

} // namespace

namespace {

// The blobs of a table written without the driver around it.
std::vector<std::vector<uint8_t>> BlobsOf(uint32_t Selection) {
  // 0x2000 bytes exceed the largest table in the selection cases (7205 bytes). The selection has
  // to be made before the write, and Buffer is cut to the returned length before it is parsed.
  std::vector<uint8_t> Buffer(0x2000);
  SelectNhltEndpoints(Selection);
  UINT32 Length = WriteNhltTable(Buffer.data(), (UINT32)Buffer.size(), 2);
  Buffer.resize(Length);
  Table T = Parse(Buffer);
  std::vector<std::vector<uint8_t>> Blobs;
  for (const Endpoint &E : T.Endpoints)
    for (const Format &F : E.Formats)
      Blobs.push_back(F.Blob);
  return Blobs;
}

// The four microphone-array blobs share their body: only their number
// (byte 8) and its complement (byte 9) tell them apart.
TEST(NhltBlobs, TheArrayBlobsDifferOnlyInTheirNumber) {
  std::vector<std::vector<uint8_t>> Blobs = BlobsOf(0x1); // blobs 1 and 2
  std::vector<std::vector<uint8_t>> More = BlobsOf(0x2);  // blobs 3 and 4
  Blobs.insert(Blobs.end(), More.begin(), More.end());
  ASSERT_EQ(Blobs.size(), 4u);
  for (size_t N = 0; N < 4; ++N) {
    ASSERT_EQ(Blobs[N].size(), 2920u);
    // Blob 3, for example, must hold 0x03 at byte 8 and 0xFC at byte 9.
    EXPECT_EQ(Blobs[N][8], N + 1);
    EXPECT_EQ(Blobs[N][9], (uint8_t) ~(N + 1));
    // Every other byte is compared with blob 1's.
    for (size_t I = 0; I < Blobs[N].size(); ++I)
      if (I != 8 && I != 9)
        ASSERT_EQ(Blobs[N][I], Blobs[0][I]) << "blob " << N + 1 << " byte " << I;
  }
  // The three SSP blobs are three.
  std::vector<std::vector<uint8_t>> Ssp = BlobsOf(0xC); // Bluetooth x5, I2S render x2, capture
  // Selection 0xC gives kinds 3 to 7: five Bluetooth formats (indices 0 to 4), two I2S render
  // formats (5, 6) and one capture format (7).
  ASSERT_EQ(Ssp.size(), 8u);
  EXPECT_EQ(Ssp[0], Ssp[4]);
  EXPECT_NE(Ssp[0], Ssp[5]);
  EXPECT_EQ(Ssp[5], Ssp[6]);
  EXPECT_NE(Ssp[5], Ssp[7]);
  EXPECT_NE(Ssp[0], Ssp[7]);
}

// A buffer too small for the selection gets nothing written.
TEST(NhltBlobs, ABufferTooSmallForTheTableIsLeftAlone) {
  // One byte short of the 4240 that selection 0xF needs; the 0xA5 fill shows any byte the writer
  // touches.
  std::vector<uint8_t> Buffer(4239, 0xA5);
  SelectNhltEndpoints(0xF);
  EXPECT_EQ(WriteNhltTable(Buffer.data(), (UINT32)Buffer.size(), 1), 0u);
  for (uint8_t B : Buffer)
    ASSERT_EQ(B, 0xA5);
  // Exactly the table's length is enough, and the writer returns it.
  Buffer.resize(4240);
  EXPECT_EQ(WriteNhltTable(Buffer.data(), (UINT32)Buffer.size(), 1), 4240u);
}

} // namespace
