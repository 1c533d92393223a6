// The core as the volume, section and decoder fuzz targets need it: test
// RAM, the machine table, memory from a HOB list, the service tables, the
// core image handle, events, and with Decoders the decoder registry, the
// decompression protocols and the core's extraction interface. Its
// diagnostics are not started: without the exception bridge a fault
// reaches the fuzzer as it is, and with the debug mask at 0 nothing prints
// (a print goes through the debug services' software interrupt).
#pragma once

namespace fuzzcore {

void StartCore(bool Decoders);

} // namespace fuzzcore
