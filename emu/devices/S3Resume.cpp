// The host's replay of the S3 boot script.
#include "emu/devices/S3Resume.h"

#include <cstring>

#include "S3BootScriptTable.h"
#include "emu/machine/Machine.h"

namespace emu {

namespace {

// Eight bytes is special-cased because shifting 1ULL by 64 is undefined. For example, 2 bytes
// gives 0xFFFF.
uint64_t Mask(uint8_t Bytes) {
  return Bytes == 8 ? ~0ULL : (1ULL << (8 * Bytes)) - 1;
}

} // namespace

// The header is checked first, then fixed-size records are walked from HeaderLength up to
// UsedLength. The first bad record stops the replay with Error set. Records before it have already
// acted on the buses and are kept in Steps.
S3Replay ReplayS3BootScript(Machine &M, const void *Table, size_t Size) {
  S3Replay Out;
  S3_BOOT_SCRIPT_TABLE Header;
  if (Table == nullptr || Size < sizeof Header) {
    Out.Error = "no room for the table's header";
    return Out;
  }
  // Copying out of the buffer avoids reading a struct in place from bytes that may not be aligned.
  memcpy(&Header, Table, sizeof Header);
  if (Header.Signature != S3_BOOT_SCRIPT_TABLE_SIGNATURE ||
      Header.Version != S3_BOOT_SCRIPT_TABLE_VERSION) {
    Out.Error = "not a boot-script table";
    return Out;
  }
  // The used part must lie within what the caller can read.
  if (Header.HeaderLength < sizeof Header || Header.UsedLength < Header.HeaderLength ||
      Header.UsedLength > Size) {
    Out.Error = "the table's lengths do not hold together";
    return Out;
  }
  const uint8_t *Bytes = (const uint8_t *)Table;
  size_t Offset = Header.HeaderLength;
  while (Offset < Header.UsedLength) {
    S3_BOOT_SCRIPT_RECORD R;
    // The remaining used length is checked before memcpy, so a truncated record is never read past
    // UsedLength.
    if (Header.UsedLength - Offset < sizeof R) {
      Out.Error = "a record runs past the table's end at offset " + std::to_string(Offset);
      return Out;
    }
    memcpy(&R, Bytes + Offset, sizeof R);
    // The width code n stands for 1 << n bytes, so code 2 is 4 bytes. Since Length must equal
    // sizeof R, every record has the same size.
    if (R.Length != sizeof R || R.Width > S3_BOOT_SCRIPT_WIDTH_UINT32) {
      Out.Error = "a malformed record at offset " + std::to_string(Offset);
      return Out;
    }
    uint8_t Width = (uint8_t)(1u << R.Width);
    S3ReplayStep Step{R.OpCode, Width, R.Address, R.Data};
    switch (R.OpCode) {
    case S3_BOOT_SCRIPT_IO_WRITE_OPCODE:
      M.Ports().Write((uint16_t)R.Address, Width, (uint32_t)R.Data);
      break;
    case S3_BOOT_SCRIPT_IO_READ_WRITE_OPCODE:
      // A read-modify-write keeps the read bits selected by Mask and ORs in Data. For example,
      // read 0x1234 with Mask 0xFF00 and Data 0x56 gives 0x1256. Step.Value keeps the full result,
      // while the write is cut to Width.
      Step.Value = (M.Ports().Read((uint16_t)R.Address, Width) & R.Mask) | R.Data;
      M.Ports().Write((uint16_t)R.Address, Width, (uint32_t)(Step.Value & Mask(Width)));
      break;
    case S3_BOOT_SCRIPT_MEM_WRITE_OPCODE:
      M.Mmio().Write(R.Address, Width, R.Data);
      break;
    case S3_BOOT_SCRIPT_MEM_READ_WRITE_OPCODE:
      Step.Value = (M.Mmio().Read(R.Address, Width) & R.Mask) | R.Data;
      M.Mmio().Write(R.Address, Width, Step.Value & Mask(Width));
      break;
    // Step.Value starts as R.Data, so a LoopTimes of 0 reads nothing and leaves Matched false.
    // After each failed read the machine ticks R.Delay microseconds, including after the last one.
    case S3_BOOT_SCRIPT_MEM_POLL_OPCODE:
      Step.Matched = false;
      for (uint64_t Read = 0; Read < R.LoopTimes; ++Read) {
        Step.Value = M.Mmio().Read(R.Address, Width);
        ++Step.Reads;
        if ((Step.Value & R.Mask) == R.Data) {
          Step.Matched = true;
          break;
        }
        M.Tick(R.Delay * kPsPerUs);
      }
      break;
    default:
      Out.Error =
          "an unknown opcode " + std::to_string(R.OpCode) + " at offset " + std::to_string(Offset);
      return Out;
    }
    Out.Steps.push_back(Step);
    // Records are packed back to back, which is why Offset moves by exactly one record size.
    Offset += sizeof R;
  }
  return Out;
}

} // namespace emu
