// The security coprocessor's side of the panic hand-over: it listens to the
// SMC keys LGPB, LGPD and LGPE and reassembles the panic record that the
// firmware streams through them.
//
// LGPB written 1 begins a stream. Each LGPD write is a 113-byte chunk: 112
// data bytes and a trailing byte that says how many count (0x70: all 112;
// otherwise (16 - trailing byte) mod 256, the length of a last, short
// chunk). A short chunk, a write to LGPE or the next LGPB ends the stream;
// the finished record is kept for tests and for dxe-emu's summary.
//
//   emu::PanicLogSink Sink(Keys);              // defines nothing, only listens
//   ... the firmware hands over its record ...
//   const emu::PanicStream &Last = Sink.Streams().back();
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "emu/devices/SmcKeyStore.h"

namespace emu {

enum class PanicStreamEnd {
  Open,       // still receiving
  ShortChunk, // a chunk of fewer than 112 bytes was the last
  Lgpe,       // LGPE was written
  NextLgpb,   // another stream began
};

struct PanicStream {
  std::vector<uint8_t> Bytes;    // the data bytes received, in order
  uint32_t Chunks = 0;           // LGPD writes taken
  std::vector<uint8_t> Trailers; // every chunk's trailing byte
  PanicStreamEnd End = PanicStreamEnd::Open;
};

// What a received stream holds, read as a panic record: magic "RRUA", a
// CRC-32 (zlib's) over the bytes from offset 8 to the end, the text length
// and the headline up to its zero.
struct PanicRecordCheck {
  bool Complete = false; // long enough for the header
  bool Magic = false;
  bool CrcGood = false;
  uint32_t TextLength = 0;
  std::string Headline;
};
PanicRecordCheck CheckPanicRecord(const std::vector<uint8_t> &Bytes);

class PanicLogSink {
public:
  explicit PanicLogSink(SmcKeyStore &Keys);

  // Finished streams and the open one (last), oldest first.
  const std::vector<PanicStream> &Streams() const { return Streams_; }
  bool Open() const { return !Streams_.empty() && Streams_.back().End == PanicStreamEnd::Open; }
  // LGPD writes taken while no stream was open.
  uint64_t StrayChunks() const { return StrayChunks_; }

private:
  void OnWrite(uint32_t Name, const std::vector<uint8_t> &Value);
  void End(PanicStreamEnd Why);

  std::vector<PanicStream> Streams_;
  uint64_t StrayChunks_ = 0;
};

} // namespace emu
