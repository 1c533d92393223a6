// After a run: what the firmware left behind, read from its own records as
// a host debugger would (the native core's records are in this program's
// data, its RAM is mapped here), and the final line that says how the run
// ended.
//
//   emu::RunResult R = emu::ClassifyRunEnd(emu::BootBoard(M, B, DxeMain), B);
//   emu::PrintRunReport(M, B, H, Capture);
//   emu::PrintFinalLine(R, M.Time().NowPs(), WallSeconds);
#pragma once
#include <cstdint>
#include <string>

#include "emu/board/BoardDevices.h"
#include "emu/machine/Machine.h"
#include "emu/prephase/Prephase.h"

namespace emu {

// How the run ended once the firmware's state is looked at. A run that
// stopped for good (a halt, or the time limit that ends a wait nobody
// serves) inside the debug stub's exception handler is a
// firmware exception, or a debugger wait when the stub stopped at a
// breakpoint or a debug trap; the final line gives the vector, the
// instruction pointer and the module it lies in. The idle halt of a boot
// that had no BDS to hand over to names the architectural protocols that
// never came. Any other result is returned as it is.
RunResult ClassifyRunEnd(const RunResult &R, const Board &B);

// A run that ended as designed, checked against the volumes it was given:
// a volume the core refused (named with the core's reason from the boot
// log) or did not produce (a second volume of one name, say), a broken
// file in them, or a run that found no BDS in the volumes, is a failed
// boot. A run that its time limit ended before the core had finished
// dispatching is blamed on the volumes only for what the core said or
// did: a volume it had not got to, or a BDS that had not come yet, leaves
// the time limit. Once the core has finished, a sound file of the volumes
// that never ran is said on the result's message, a run with no BDS
// included ("...; 1 file of the volumes never ran: GUID (waits for its
// dependencies)"). Any other result is returned as it is.
//
//   R = emu::CheckBootVolumes(emu::ClassifyRunEnd(R, B), B, H);
RunResult CheckBootVolumes(const RunResult &R, const Board &B, const HandOff &H);

// The module a code address lies in, where known: "DxeCore" for the
// native core (with "(Function+0x12)" when the program's dynamic symbols
// name the function), the debug-record name of a loaded image, or "no
// known module".
std::string DescribeCodeAddress(uint64_t Address);

// The boot log on standard output with its header (unless it was echoed
// live on this program's standard output), then on standard error the
// port-0x80 watch, the core's memory map in short, the volumes of the
// hand-off with their files, the images the core knows of, the chipset's
// state, the status
// codes the firmware reported, in words, the board's PCI functions, the
// SMC's panic records, the recovery boot, the network bring-up and the
// capture (Capture: its file, or empty), the SMBIOS records and the
// variables.
void PrintRunReport(Machine &M, const Board &B, const HandOff &H, const std::string &Capture);

// Notes the core's page and pool use as it hands over to the BDS (the
// BDS stand-in's AtEntry); the report's memory summary gives it.
void NoteMemoryAtBds();

// "dxe-emu: OUTCOME: MESSAGE (virtual time 0.004512 s, wall time 0.031 s)"
// on standard error; a configuration error is its message alone.
void PrintFinalLine(const RunResult &R, uint64_t VirtualPs, double WallSeconds);

} // namespace emu
