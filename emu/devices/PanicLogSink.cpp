// Reassembly of the panic-log stream from the SMC's LGPB, LGPD and LGPE.
#include "emu/devices/PanicLogSink.h"

#include <cstring>
#include <zlib.h>

#include "SmcKey.h"

namespace emu {

namespace {
constexpr uint32_t kLgpb = SmcKeyName("LGPB");
constexpr uint32_t kLgpd = SmcKeyName("LGPD");
constexpr uint32_t kLgpe = SmcKeyName("LGPE");

// A panic record's header: magic, CRC, version, header size, text length,
// then the 112-byte headline.
constexpr size_t kRecordCrcStart = 8;
constexpr size_t kRecordTextLength = 0x14;
constexpr size_t kRecordHeadline = 0x18;
constexpr size_t kRecordHeaderSize = 0x88;
constexpr uint32_t kRecordMagic = 0x41555252; // "RRUA"
} // namespace

PanicLogSink::PanicLogSink(SmcKeyStore &Keys) {
  Keys.OnWrite([this](uint32_t Name, const std::vector<uint8_t> &Value) { OnWrite(Name, Value); });
}

void PanicLogSink::End(PanicStreamEnd Why) {
  if (Open())
    Streams_.back().End = Why;
}

void PanicLogSink::OnWrite(uint32_t Name, const std::vector<uint8_t> &Value) {
  if (Name == kLgpb) {
    End(PanicStreamEnd::NextLgpb);
    if (Value.size() == 1 && Value[0] == 1)
      Streams_.emplace_back();
    return;
  }
  if (Name == kLgpe) {
    End(PanicStreamEnd::Lgpe);
    return;
  }
  if (Name != kLgpd)
    return;
  if (!Open() || Value.size() != SMC_PANIC_CHUNK_SIZE) {
    ++StrayChunks_;
    return;
  }
  PanicStream &S = Streams_.back();
  uint8_t Trailer = Value[SMC_PANIC_CHUNK_DATA];
  size_t Count = Trailer == SMC_PANIC_CHUNK_FULL ? SMC_PANIC_CHUNK_DATA
                                                 : (uint8_t)(SMC_PANIC_CHUNK_BIAS - Trailer);
  // A trailing byte that decodes to more than a chunk holds is not a
  // length the firmware sends: the chunk's data is taken whole and the
  // stream ends there.
  bool Short = Trailer != SMC_PANIC_CHUNK_FULL;
  if (Count > SMC_PANIC_CHUNK_DATA)
    Count = SMC_PANIC_CHUNK_DATA;
  S.Bytes.insert(S.Bytes.end(), Value.begin(), Value.begin() + (ptrdiff_t)Count);
  S.Trailers.push_back(Trailer);
  ++S.Chunks;
  if (Short)
    S.End = PanicStreamEnd::ShortChunk;
}

PanicRecordCheck CheckPanicRecord(const std::vector<uint8_t> &Bytes) {
  PanicRecordCheck C;
  if (Bytes.size() < kRecordHeaderSize)
    return C;
  C.Complete = true;
  uint32_t Magic, Crc;
  memcpy(&Magic, Bytes.data(), 4);
  memcpy(&Crc, Bytes.data() + 4, 4);
  memcpy(&C.TextLength, Bytes.data() + kRecordTextLength, 4);
  C.Magic = Magic == kRecordMagic;
  uLong Computed = crc32(0L, Z_NULL, 0);
  Computed =
      crc32(Computed, Bytes.data() + kRecordCrcStart, (uInt)(Bytes.size() - kRecordCrcStart));
  C.CrcGood = Computed == Crc;
  const char *Headline = (const char *)Bytes.data() + kRecordHeadline;
  C.Headline.assign(Headline, strnlen(Headline, kRecordHeaderSize - kRecordHeadline));
  return C;
}

} // namespace emu
