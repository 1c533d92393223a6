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
// reason but the security policy, a file whose dependency expression
// cannot be read (so it never ran). "file GUID ("NAME"): load failed: ...".
std::vector<std::string> BrokenFiles();

// The table's lines: a header, then one row per discovered file in
// discovery order; empty when nothing was discovered.
std::vector<std::string> DescribeDispatch();

} // namespace emu
