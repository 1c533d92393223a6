// The earlier-phase stand-in: what the boot phase before DXE leaves behind
// on the board (RAM, the HOB list, firmware volumes in memory, a
// diagnostics record, the stack) and the jump to the DXE core's entry.
#pragma once
#include <cstdint>
#include <functional>
#include <string>

#include "emu/board/Board.h"
#include "emu/machine/Machine.h"
#include "uefi/PiHob.h"

namespace emu {

using DxeEntryPoint = void(EFIAPI *)(void *HobStart);

// The core's file name in the firmware volume, carried by its module HOB.
inline constexpr EFI_GUID kDxeCoreFileGuid = {
    0x3b8c1e6d, 0x52a4, 0x4f0b, {0x9d, 0x7e, 0x1c, 0x2a, 0x6f, 0x4e, 0x8b, 0x90}};

struct HandOff {
  void *HobList = nullptr;
  uint64_t StackBase = 0;
  uint64_t StackTop = 0;
  uint64_t EarlyDiagRecord = 0; // 0 when the board hands over none
};

// The GDT the earlier phase leaves loaded: a real table in RAM (one page
// at Address), flat code and data descriptors, and base 0 wherever the
// selectors that the exception bridge saves on this board (the host's CS
// 0x33 and SS 0x2B, taken as byte offsets) find their base bytes. Loads
// GDTR with it.
void PlaceGdt(Machine &M, uint64_t Address);

// Checks, before anything is read, that the hand-off area fits in the
// board's RAM, and the firmware volumes by what they are and their sizes:
// each a non-empty regular file, all together within the room the RAM
// leaves for them. *Error reads "Origin: firmware volume 'PATH' ..." or
// "Origin: RAM of ... is too small ...".
bool CheckBoardHandOff(const Board &B, std::string *Error);

// Builds the board's hand-off in its (already mapped) RAM.
bool BuildBoardHandOff(Machine &M, const Board &B, DxeEntryPoint Entry, HandOff *Out,
                       std::string *Error);

// Calls Entry(HobList) on the stack [StackBase, StackTop); returns how the
// run ended.
RunResult RunOnStack(Machine &M, DxeEntryPoint Entry, void *HobList, uint64_t StackBase,
                     uint64_t StackTop);

// Maps RAM, installs the exception bridge, builds the hand-off and enters
// the core. The machine's devices must already be installed. BeforeEntry,
// when given, runs once every volume has been read and before the core is
// entered (a program makes its output files there, so that none of them
// can replace an input before it was read); its failure ends the run as a
// configuration error with its message.
RunResult BootBoard(Machine &M, const Board &B, DxeEntryPoint Entry, HandOff *Out = nullptr,
                    const std::function<bool(std::string *Error)> &BeforeEntry = nullptr);

} // namespace emu
