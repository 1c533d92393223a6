// Host signals to CPU exceptions. Firmware runs at user privilege, so a
// fault, breakpoint, single step or software interrupt in firmware code
// arrives as a signal. The bridge turns it into what the processor would do:
// it pushes the interrupt frame (SS, RSP, RFLAGS, CS, RIP and, for the
// vectors that have one, the error code) on the interrupted stack and
// resumes at the stub that the firmware's own IDT names for the vector. The
// firmware's entry code then saves the context, dispatches and returns with
// iretq, which works at user privilege.
//
// Port instructions executed by firmware (lib/hal does so for watched ports)
// trap with #GP; the bridge performs them on the machine and, when a debug
// register watches the port, raises the debug exception after the access.
//
// A fault in host code, or any fault while no IDT is loaded, ends the run
// with a host backtrace. Only what the processor raised is taken: one of
// these signals sent by another process (kill, sigqueue) is said on
// standard error with its sender and ends the process as that signal does.
#pragma once
#include <cstdint>

namespace emu {

// Installs the signal handlers on an alternate stack (idempotent).
void InstallExceptionBridge();

// SIGPIPE: one that a write of this process to a closed pipe or socket
// raises costs only that output (the write fails with EPIPE); one another
// process sends ends the process by it, as any other signal sent to it.
void InstallBrokenPipeHandler();

// Firmware code lies in the native firmware section and in the ranges added
// here (RAM holding PE images, test trampolines).
void AddFirmwareCodeRange(uint64_t Start, uint64_t End);
bool IsFirmwareCode(uint64_t Address);

// Vectors for which the processor pushes an error code.
bool VectorHasErrorCode(uint32_t Vector);

} // namespace emu
