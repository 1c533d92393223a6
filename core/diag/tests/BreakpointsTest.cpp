// Breakpoint slots: DR7 fields and enable bits in the saved context, the
// software slots' breakpoint byte, and the refusals that keep a slot from
// corrupting its neighbours or the watched data.
#include <gtest/gtest.h>

#include <cstring>

#include "core/diag/Breakpoints.h"

namespace {

// Software breakpoints take 32-bit addresses: the program's data lies
// below 4 GiB (non-PIE), as the core's does.
alignas(16) uint8_t gCode[64];

class BreakpointsTest : public ::testing::Test {
protected:
  void SetUp() override {
    memset(&gDebugStubState, 0, sizeof gDebugStubState);
    memset(Slots, 0, sizeof Slots);
    gDebugStubState.CurrentContext = &Context;
    for (size_t I = 0; I < sizeof gCode; ++I)
      gCode[I] = (uint8_t)(0x40 + I);
  }
  uint32_t Code(size_t Offset) { return (uint32_t)(uintptr_t)&gCode[Offset]; }
  EFI_SYSTEM_CONTEXT_X64 Context = {};
  DIAG_BREAKPOINT_SLOT Slots[4];
};

TEST_F(BreakpointsTest, HardwareSlotProgramsItsOwnDr7FieldAndEnableBits) {
  // Fields of slots 0, 2 and 3 set beforehand: they must stay.
  const uint64_t Others = 0x400 | 0xF0000ULL | 0xF000000ULL | 0xF0000000ULL | 0x33;
  Context.Dr7 = Others;
  ASSERT_TRUE(
      SetBreakpointSlot(Slots, 1, 0x1000, DIAG_BREAKPOINT_TYPE_WRITE, DIAG_BREAKPOINT_LENGTH_4));
  Slots[1].Slot.Armed = 1;
  ArmBreakpoint(&gDebugStubState, 1);
  EXPECT_EQ(Context.Dr1, 0x1000u);
  EXPECT_EQ((Context.Dr7 >> 20) & 0xF, 0xDu);
  EXPECT_EQ(Context.Dr7 & 0xC, 0xCu);
  EXPECT_EQ(Context.Dr7 & ~0xF0000CULL, Others & ~0xF0000CULL);
  const HARDWARE_BREAKPOINT_SLOT S = Slots[1].Slot;
  EXPECT_EQ(+S.Address, 0x1000u);
  EXPECT_EQ(+S.Used, 1);
  EXPECT_EQ(+S.Type, 1u);
  EXPECT_EQ(+S.LengthCode, 3u);

  // Re-programmed as an execution breakpoint: the field reads 0.
  ASSERT_TRUE(ProgramBreakpoint(&gDebugStubState, 1, 0x2000, 0, 0));
  EXPECT_EQ((Context.Dr7 >> 20) & 0xF, 0u);
  EXPECT_EQ(Context.Dr1, 0x2000u);

  ClearBreakpointSlot(Slots, 1);
  EXPECT_EQ(Context.Dr7 & 0xC, 0u);
  EXPECT_EQ(+Slots[1].Slot.Type, (uint32_t)DIAG_BREAKPOINT_TYPE_FREE);
  EXPECT_EQ(+Slots[1].Slot.Used, 0);
  EXPECT_EQ(+Slots[1].Slot.LengthCode, 3u); // kept
}

TEST_F(BreakpointsTest, CodesTheDebugRegistersCannotHoldAreRefused) {
  struct Case {
    uint32_t Slot, Type, Length;
  } const Cases[] = {
      {1, DIAG_BREAKPOINT_TYPE_FREE, 0}, // would carry into the length bits
      {2, 0, 4},                         // would spill into slot 3's field
      {3, 1, 7},                         // would reach the reserved bits above 31
      {68, 0, 0},                        // no such slot
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Slot);
    Context.Dr7 = 0x400;
    Context.Dr1 = Context.Dr2 = Context.Dr3 = 0;
    EXPECT_FALSE(SetBreakpointSlot(Slots, C.Slot, 0x80, C.Type, C.Length));
    EXPECT_FALSE(ProgramBreakpoint(&gDebugStubState, C.Slot, 0x80, C.Type, C.Length));
    EXPECT_EQ(Context.Dr7, 0x400u);
    EXPECT_EQ(Context.Dr1 | Context.Dr2 | Context.Dr3, 0u);
    if (C.Slot < 4)
      EXPECT_EQ(+Slots[C.Slot].Slot.Used, 0);
  }
}

TEST_F(BreakpointsTest, SoftwareSlotReplacesAndRestoresTheCodeByte) {
  ASSERT_TRUE(SetBreakpointSlot(Slots, 5, Code(3), 0, 0));
  EXPECT_EQ(gCode[3], 0x43); // recorded, not yet replaced
  ArmBreakpoint(&gDebugStubState, 5);
  EXPECT_EQ(gCode[3], 0xCC);
  uint32_t Found = 0;
  ASSERT_TRUE(FindBreakpointSlot(Slots, Code(3), 0, 0, &Found));
  EXPECT_EQ(Found, 5u);
  ClearBreakpointSlot(Slots, 5);
  EXPECT_EQ(gCode[3], 0x43);
  EXPECT_EQ(gDebugStubState.SoftwareBreakpointAddresses[1], 0u);

  // Overwritten since it was armed: the new byte stays, so does the slot.
  ASSERT_TRUE(SetBreakpointSlot(Slots, 6, Code(4), 0, 0));
  ArmBreakpoint(&gDebugStubState, 6);
  gCode[4] = 0x90;
  DisarmBreakpoint(&gDebugStubState, 6);
  EXPECT_EQ(gCode[4], 0x90);
  EXPECT_EQ(gDebugStubState.SoftwareBreakpointAddresses[2], (uint64_t)Code(4));

  EXPECT_FALSE(SetBreakpointSlot(Slots, 7, 0, 0, 0)); // never at address 0
}

TEST_F(BreakpointsTest, SoftwareSlotTakesNoDataOrIoWatch) {
  struct Case {
    uint32_t Type, Length;
  } const Cases[] = {{1, 3}, {1, 0}, {2, 0}, {3, 0}};
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Type * 10 + C.Length);
    EXPECT_FALSE(SetBreakpointSlot(Slots, 5, Code(8), C.Type, C.Length));
    ArmBreakpoint(&gDebugStubState, 5);
    // The watched byte is never overwritten with a breakpoint.
    EXPECT_EQ(gCode[8], 0x48);
    EXPECT_EQ(gDebugStubState.SoftwareBreakpointAddresses[1], 0u);
  }
}

TEST_F(BreakpointsTest, LookupsMatchOnlyTheirOwnKind) {
  ASSERT_TRUE(SetBreakpointSlot(Slots, 2, 0x3000, DIAG_BREAKPOINT_TYPE_WRITE, 0));
  Slots[2].Slot.Armed = 1;
  ASSERT_TRUE(SetBreakpointSlot(Slots, 9, Code(1), 0, 0));
  uint32_t Found = 99;
  // A data watch that lives only in a hardware slot is not an execution
  // breakpoint ...
  EXPECT_FALSE(FindBreakpointSlot(Slots, 0x3000, 0, 0, &Found));
  ASSERT_TRUE(FindBreakpointSlot(Slots, 0x3000, DIAG_BREAKPOINT_TYPE_WRITE, 0, &Found));
  EXPECT_EQ(Found, 2u);
  // ... and a one-byte write watch does not find the execution breakpoint
  // at the same address (removing it would take the breakpoint away).
  EXPECT_FALSE(FindBreakpointSlot(Slots, Code(1), DIAG_BREAKPOINT_TYPE_WRITE, 0, &Found));
  ASSERT_TRUE(FindBreakpointSlot(Slots, Code(1), 0, 0, &Found));
  EXPECT_EQ(Found, 9u);
}

} // namespace
