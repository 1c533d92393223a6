# gdb commands for a program that runs the firmware (a test executable,
# dxe-emu), from the top of the tree:
#
#   gdb -x emu/bridge/signals.gdb --args ./build/core/core_tests --gtest_filter=PoolTest.AllocationHelpers
#
# The firmware runs at user privilege, so what the processor raises in its
# code arrives as a host signal, which the exception bridge (Bridge.cpp)
# delivers through the firmware's own IDT: a page fault, a protection
# fault (every debug-service call's int $0x21, a watched port, a missing
# MSR) as SIGSEGV, an alignment fault as SIGBUS, an invalid opcode as
# SIGILL, a divide error as SIGFPE. Each is an exception the firmware
# handles, not a crash: gdb hands them on without stopping. A fault in
# host code ends the run through the bridge with a host backtrace
# (`break FatalFault` stops there).
handle SIGSEGV SIGBUS SIGILL SIGFPE nostop noprint pass

# The firmware's int3 and single steps arrive as SIGTRAP, which stays
# gdb's: its own breakpoints trap by it, and told to pass SIGTRAP on, gdb
# passes their traps to the program too (which ends by the first). Such a
# trap of the firmware stops, as "Program received signal SIGTRAP";
# `signal SIGTRAP` hands it on.
