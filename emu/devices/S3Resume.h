// The resume path's replay of the S3 boot script, on the host: applies the
// records of a table (include/S3BootScriptTable.h) to the machine's buses in
// order, as the earlier boot phase does on a resume from sleep. Tests put
// the chipset back to its power-on state, replay, and compare.
//
//   emu::S3Replay R = emu::ReplayS3BootScript(M, Table, Capacity);
//   ASSERT_TRUE(R.Error.empty()) << R.Error;
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace emu {

class Machine;

struct S3ReplayStep {
  uint8_t OpCode;
  uint8_t Width; // bytes
  uint64_t Address;
  uint64_t Value;      // written, or the last value a poll read
  uint64_t Reads = 0;  // a poll's reads
  bool Matched = true; // a poll that ran out of reads: false
};

struct S3Replay {
  std::vector<S3ReplayStep> Steps;
  std::string Error; // empty: every record was applied
};

// Table points to the table's bytes, Size bytes of which are readable. A
// table whose header or records do not hold together within Size stops
// the replay at that point with an Error naming it.
S3Replay ReplayS3BootScript(Machine &M, const void *Table, size_t Size);

} // namespace emu
