// After a run: the dispatch table, one row per file the dispatcher
// discovered: its name (the file's user-interface section), its GUID,
// what became of it, and how long LoadImage and StartImage took in
// virtual microseconds (the core's "LoadImage:" and "StartImage:" gauges).
//
//   for (const std::string &Line : emu::DescribeDispatch())
//     fprintf(stderr, "dxe-emu: %s\n", Line.c_str());
//
// The rows come from the dispatcher's list, read a file at a time through
// the core's host view (InspectDiscoveredFile) and never changed; the
// gauges through the performance protocol. A run that ended inside the
// handle database gets the rows without names and times.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/HostView.h"

namespace emu {

// What became of an entry, in words: "started", "entry failed: Unsupported",
// "load failed: Load Error", "untrusted", "waiting for its depex", "volume
// produced", "volume refused: Security Violation", ...
std::string DispatchState(const CORE_INSPECT_DISCOVERED_FILE &File);

// The files the dispatcher found that a sound volume would not hold: a
// volume image the core refused, an image that failed to load for any
// reason but the security policy, and a file that never ran because its
// dependency expression cannot be read, or is malformed by the
// dispatcher's own walk (core/Depex.h). "file GUID ("NAME"): load failed:
// ...", "file GUID ("NAME"): its dependency expression is malformed
// (opcode 0x0A at byte 0), so it never ran". A file the core started is
// never among them.
std::vector<std::string> BrokenFiles();

// The sound files the dispatcher found that never ran, in discovery
// order: "GUID (waits for its dependencies)" for a well-formed expression
// that never held, "GUID (waiting for Schedule)" and the like otherwise.
std::vector<std::string> FilesThatNeverRan();

// What the dispatcher's walk found malformed in an expression, in words:
// "opcode 0xFF at byte 0", "stack underflow: OR at byte 17", "SOR at byte
// 1, which only the first opcode may be", "the GUID of PUSH at byte 0 is
// cut off by the section's end", "no END". Empty for a well-formed one.
std::string DepexFault(const DEPEX_WALK &Walk);

// The table's lines: a header, then one row per discovered file in
// discovery order; empty when nothing was discovered.
std::vector<std::string> DescribeDispatch();

} // namespace emu
