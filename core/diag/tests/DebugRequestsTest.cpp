// The debug stub's requests through a scripted host on COM1: one table of
// every request (memory writes to RAM and to devices' ranges), valid and in
// each form the loop must ignore, on a development and a production ROM
// (reply code, length, result, effect);
// then memory reads and their window, faults inside a request, register
// flavours (a write that changes what the resumed code does), breakpoints
// and a handler that stops early.
#include <functional>

#include "core/diag/Breakpoints.h"
#include "core/diag/tests/DebugHostFixture.h"
#include "hw/FlashLayout.h"
#include "hw/Pci.h"

extern "C" {
void RaiseBreakpoint();
uint64_t BreakWithRax(uint64_t Rax);
}

namespace {

using namespace diagtest;
using emu::DebugLinkPacket;

constexpr uint64_t kScratch = kRamBase + 0x100000; // test data in board RAM
constexpr uint16_t kScratchPort = 0x3FF;           // COM1's scratch register keeps a byte
constexpr uint32_t kWritableMsr = 0x3B;            // IA32_TSC_ADJUST
constexpr int64_t kNoResult = -1;
// The host bridge's interrupt line: a device register that keeps a byte.
constexpr uint64_t kDeviceRegister = PciEcamAddress(0, 0, 0, 0x3C);
uint64_t gFlashWritesBefore = 0;

uint8_t *Ram(uint64_t Address) {
  return (uint8_t *)(uintptr_t)Address;
}

emu::BoardDevices &Devices() {
  return emu::InstalledBoardDevices();
}

uint64_t Msr(uint32_t Index) {
  uint64_t V = 0;
  emu::Machine::Current().Cpu().ReadMsr(Index, &V);
  return V;
}

// The x64 register flavour's payload: 21 values, Rax first.
Payload X64Registers(uint64_t First) {
  Payload P;
  for (uint64_t I = 0; I < 21; ++I)
    P.U64(First + I);
  return P;
}

struct RequestCase {
  const char *Name;
  uint8_t Code;
  uint16_t Minimum;
  Payload Body;
  int DevLength, ProductionLength; // the reply's Length field (-1: the version string's)
  int64_t DevResult = kNoResult, ProductionResult = kNoResult;
  std::function<void(EFI_SYSTEM_CONTEXT_X64 &)> Prepare = {}; // may be empty
  std::function<bool()> Changed = {};                         // empty: changes nothing
  bool ChangesOnProduction = false;
  std::function<void(const DebugLinkPacket &)> CheckReply = {}; // may be empty
};

std::vector<RequestCase> Cases() {
  std::vector<RequestCase> C;
  C.push_back({.Name = "Connect",
               .Code = DEBUG_REQUEST_CONNECT,
               .Minimum = 12,
               .Body = Payload().U16(0x04D2).U16(0x1F90).Text(std::string("host", 5)),
               .DevLength = 12,
               .ProductionLength = 12,
               .DevResult = 0,
               .ProductionResult = 0,
               .Prepare = [](auto &) { gDiagRecord->HostConnected = 0; },
               .Changed =
                   [] {
                     const DIAG_RECORD *R = gDiagRecord;
                     uint8_t Address[4];
                     memcpy(Address, (const void *)&R->HostAddress, 4);
                     return R->HostConnected == 1 && R->ReplyPort == 0xD204 &&
                            R->ExceptionPort == 0x901F && Address[0] == 10 && Address[3] == 2 &&
                            R->ExceptionSequence == 1;
                   },
               .ChangesOnProduction = true,
               .CheckReply =
                   [](const DebugLinkPacket &P) {
                     // To the connect payload's reply port, from the stub's own.
                     EXPECT_EQ(P.Bytes[36], 0xD2);
                     EXPECT_EQ(P.Bytes[37], 0x04);
                     EXPECT_EQ(P.Bytes[34], 0xA0);
                     EXPECT_EQ(P.Bytes[35], 0xB3);
                     EXPECT_EQ(P.Bytes[30], 10); // to the host's address
                     EXPECT_EQ(P.Bytes[26], 0);  // from 0.0.0.0
                     EXPECT_EQ(P.Bytes[39], 20); // UDP length
                   }});
  C.push_back({.Name = "Disconnect",
               .Code = DEBUG_REQUEST_DISCONNECT,
               .Minimum = 8,
               .Body = Payload(),
               .DevLength = 8,
               .ProductionLength = 8,
               .Prepare = [](auto &) { gDiagRecord->HostConnected = 1; },
               .Changed = [] { return gDiagRecord->HostConnected == 0; },
               .ChangesOnProduction = true});
  C.push_back({.Name = "HostInfo",
               .Code = DEBUG_REQUEST_HOST_INFO,
               .Minimum = 8,
               .Body = Payload(),
               .DevLength = 20,
               .ProductionLength = 20,
               .CheckReply = [](const DebugLinkPacket &P) {
                 EXPECT_EQ(P.PayloadU32(0), 1u);
                 EXPECT_EQ(P.PayloadU32(1), (uint32_t)DEBUG_HOST_PROCESSOR_X64);
                 EXPECT_EQ(P.PayloadU32(2), 3u);
               }});
  C.push_back({.Name = "Version",
               .Code = DEBUG_REQUEST_VERSION,
               .Minimum = 8,
               .Body = Payload(),
               .DevLength = 24,
               .ProductionLength = 24,
               .CheckReply = [](const DebugLinkPacket &P) {
                 EXPECT_EQ(P.PayloadU32(0), 12u);
                 EXPECT_EQ(P.PayloadU32(1), 1u);
                 EXPECT_EQ(P.PayloadU32(2), 0u);
                 EXPECT_EQ(P.PayloadU32(3), 0u);
               }});
  C.push_back({.Name = "ReadRegisters",
               .Code = DEBUG_REQUEST_READ_REGISTERS,
               .Minimum = 16,
               .Body = Payload().U32(0).U32(DEBUG_FLAVOUR_X64_REGISTERS),
               .DevLength = 180,
               .ProductionLength = 180,
               .DevResult = 0,
               .ProductionResult = 0,
               .Prepare = [](EFI_SYSTEM_CONTEXT_X64 &X) { X.Rax = 0x1122334455667788; },
               .CheckReply =
                   [](const DebugLinkPacket &P) {
                     EXPECT_EQ(PayloadValue(P, 4, 8), 0x1122334455667788u);
                   }});
  C.push_back({.Name = "WriteRegisters",
               .Code = DEBUG_REQUEST_WRITE_REGISTERS,
               .Minimum = 16,
               .Body = Payload().U32(0).U32(DEBUG_FLAVOUR_X64_REGISTERS).Then(X64Registers(0x7000)),
               .DevLength = 12,
               .ProductionLength = 12,
               .DevResult = 0,
               .ProductionResult = 4,
               .Prepare = [](EFI_SYSTEM_CONTEXT_X64 &X) { X.Rax = 1; }});
  C.push_back({.Name = "Resume",
               .Code = DEBUG_REQUEST_RESUME,
               .Minimum = 12,
               .Body = Payload().U32(0),
               .DevLength = 8,
               .ProductionLength = 8});
  C.push_back({.Name = "Reattach",
               .Code = DEBUG_REQUEST_REATTACH,
               .Minimum = 10,
               .Body = Payload().U16(0x2211),
               .DevLength = 8,
               .ProductionLength = 8,
               .Prepare = [](auto &) { gDiagRecord->ReplyPort = 0; },
               .Changed = [] { return gDiagRecord->ReplyPort == 0x1122; },
               .ChangesOnProduction = true});
  C.push_back({.Name = "ReadMemory",
               .Code = DEBUG_REQUEST_READ_MEMORY,
               .Minimum = 20,
               .Body = Payload().U64(kScratch).U32(16),
               .DevLength = 28,
               .ProductionLength = 28,
               .DevResult = 0,
               .ProductionResult = 0,
               .Prepare =
                   [](auto &) {
                     for (int I = 0; I < 16; ++I)
                       Ram(kScratch)[I] = (uint8_t)(0xF0 + I); // 0xFA, 0xFB, 0xFE go escaped
                   },
               .CheckReply =
                   [](const DebugLinkPacket &P) {
                     for (int I = 0; I < 16; ++I)
                       EXPECT_EQ(PayloadValue(P, 4 + I, 1), 0xF0u + I);
                   }});
  C.push_back({.Name = "WriteMemory",
               .Code = DEBUG_REQUEST_WRITE_MEMORY,
               .Minimum = 20,
               .Body = Payload().U64(kScratch).U32(4).U32(0x0AFBFA41),
               .DevLength = 12,
               .ProductionLength = 12,
               .DevResult = 0,
               .ProductionResult = 4,
               .Prepare = [](auto &) { memset(Ram(kScratch), 0, 4); },
               .Changed = [] { return memcmp(Ram(kScratch), "\x41\xFA\xFB\x0A", 4) == 0; }});
  // A device's range, as the firmware's own MMIO writes reach it.
  C.push_back({.Name = "WriteMemory, a device's register",
               .Code = DEBUG_REQUEST_WRITE_MEMORY,
               .Minimum = 20,
               .Body = Payload().U64(kDeviceRegister).U32(1).U8(0x5A),
               .DevLength = 12,
               .ProductionLength = 12,
               .DevResult = 0,
               .ProductionResult = 4,
               .Prepare = [](auto &) { MmioWrite8(kDeviceRegister, 0); },
               .Changed = [] { return MmioRead8(kDeviceRegister) == 0x5A; }});
  C.push_back(
      {.Name = "SetBreakpoint",
       .Code = DEBUG_REQUEST_SET_BREAKPOINT,
       .Minimum = 16,
       .Body = Payload().U64(kScratch),
       .DevLength = 12,
       .ProductionLength = 12,
       .DevResult = 0,
       .ProductionResult = DEBUG_RESULT_NO_SLOT,
       .Prepare = [](auto &) { ClearBreakpointSlot(gDiagRecord->HardwareBreakpointSlots, 0); },
       .Changed =
           [] {
             const HARDWARE_BREAKPOINT_SLOT S = gDiagRecord->HardwareBreakpointSlots[0].Slot;
             return S.Used == 1 && S.Armed == 1 && S.Address == kScratch;
           }});
  C.push_back({.Name = "RemoveBreakpoint",
               .Code = DEBUG_REQUEST_REMOVE_BREAKPOINT,
               .Minimum = 16,
               .Body = Payload().U64(kScratch),
               .DevLength = 12,
               .ProductionLength = 12,
               .DevResult = 0,
               .ProductionResult = DEBUG_RESULT_NOT_FOUND,
               .Prepare =
                   [](EFI_SYSTEM_CONTEXT_X64 &X) {
                     gDebugStubState.CurrentContext = &X;
                     SetBreakpointSlot(gDiagRecord->HardwareBreakpointSlots, 0, kScratch, 0, 0);
                     gDiagRecord->HardwareBreakpointSlots[0].Slot.Armed = 1;
                     gDebugStubState.CurrentContext = nullptr;
                   },
               .Changed = [] { return gDiagRecord->HardwareBreakpointSlots[0].Slot.Used == 0; }});
  C.push_back({.Name = "VersionString",
               .Code = DEBUG_REQUEST_VERSION_STRING,
               .Minimum = 8,
               .Body = Payload(),
               .DevLength = -1,
               .ProductionLength = -1,
               .CheckReply = [](const DebugLinkPacket &P) {
                 std::string Text((const char *)P.Bytes.data() + 50, P.Bytes.size() - 50);
                 EXPECT_EQ(Text, std::string(gDiagRecord->FirmwareIdText) + '\0');
               }});
  C.push_back(
      {.Name = "ReadPhysical",
       .Code = DEBUG_REQUEST_READ_PHYSICAL,
       .Minimum = 22,
       .Body = Payload().U64(kScratch).U32(2).U16(0),
       .DevLength = 14,
       .ProductionLength = 14,
       .DevResult = 0,
       .ProductionResult = 0,
       .Prepare = [](auto &) { memcpy(Ram(kScratch), "\x12\x34", 2); },
       .CheckReply = [](const DebugLinkPacket &P) { EXPECT_EQ(PayloadValue(P, 4, 2), 0x3412u); }});
  C.push_back({.Name = "WritePhysical",
               .Code = DEBUG_REQUEST_WRITE_PHYSICAL,
               .Minimum = 22,
               .Body = Payload().U64(kScratch).U32(2).U16(0).U16(0x5678),
               .DevLength = 12,
               .ProductionLength = 12,
               .DevResult = 0,
               .ProductionResult = 4,
               .Prepare = [](auto &) { memset(Ram(kScratch), 0, 2); },
               .Changed = [] { return memcmp(Ram(kScratch), "\x78\x56", 2) == 0; }});
  // The flash takes the bytes as it takes the firmware's writes: it drops
  // them, and the ROM-info block reads as before.
  C.push_back({.Name = "WritePhysical, the flash",
               .Code = DEBUG_REQUEST_WRITE_PHYSICAL,
               .Minimum = 22,
               .Body = Payload().U64(ROM_INFO_BLOCK_ADDRESS).U32(2).U16(0).U16(0),
               .DevLength = 12,
               .ProductionLength = 12,
               .DevResult = 0,
               .ProductionResult = 4,
               .Prepare = [](auto &) { gFlashWritesBefore = Devices().Flash->DroppedWrites(); },
               .Changed =
                   [] {
                     return Devices().Flash->DroppedWrites() == gFlashWritesBefore + 2 &&
                            MmioRead64(ROM_INFO_BLOCK_ADDRESS) == ROM_INFO_SIGNATURE_0;
                   }});
  C.push_back({.Name = "ReadIoPort",
               .Code = DEBUG_REQUEST_READ_IO_PORT,
               .Minimum = 14,
               .Body = Payload().U16(0).U16(kScratchPort).U16(1),
               .DevLength = 13,
               .ProductionLength = 12,
               .DevResult = 0,
               .ProductionResult = 4,
               .Prepare = [](auto &) { IoWrite8(kScratchPort, 0x5A); },
               .CheckReply =
                   [](const DebugLinkPacket &P) {
                     if (P.Length() == 13)
                       EXPECT_EQ(PayloadValue(P, 4, 1), 0x5Au);
                   }});
  C.push_back({.Name = "WriteIoPort",
               .Code = DEBUG_REQUEST_WRITE_IO_PORT,
               .Minimum = 14,
               .Body = Payload().U16(0).U16(kScratchPort).U16(1).U8(0xA5),
               .DevLength = 12,
               .ProductionLength = 12,
               .DevResult = 0,
               .ProductionResult = 4,
               .Prepare = [](auto &) { IoWrite8(kScratchPort, 0); },
               .Changed = [] { return Devices().Com1->Scratch() == 0xA5; }});
  C.push_back({.Name = "ReadMsr",
               .Code = DEBUG_REQUEST_READ_MSR,
               .Minimum = 14,
               .Body = Payload().U32(0x8B).U16(0),
               .DevLength = 20,
               .ProductionLength = 20,
               .DevResult = 0,
               .ProductionResult = 0,
               .CheckReply = [](const DebugLinkPacket &P) {
                 EXPECT_EQ(PayloadValue(P, 4, 8), 0xCA00000000u);
               }});
  C.push_back({.Name = "WriteMsr",
               .Code = DEBUG_REQUEST_WRITE_MSR,
               .Minimum = 14,
               .Body = Payload().U32(kWritableMsr).U16(0).U64(0x123456789),
               .DevLength = 12,
               .ProductionLength = 12,
               .DevResult = 0,
               .ProductionResult = 4,
               .Prepare = [](auto &) { emu::Machine::Current().Cpu().WriteMsr(kWritableMsr, 0); },
               .Changed = [] { return Msr(kWritableMsr) == 0x123456789; }});
  C.push_back({.Name = "TextCommand",
               .Code = DEBUG_REQUEST_TEXT_COMMAND,
               .Minimum = 98,
               .Body = Payload().Text("cpuid!").U32(0).Zeros(80),
               .DevLength = 98,
               .ProductionLength = 98,
               .CheckReply = [](const DebugLinkPacket &P) {
                 EXPECT_EQ(std::string((const char *)P.Bytes.data() + 50, 3), "OK!");
               }});
  return C;
}

class RequestTableTest : public DebugHostTest {
protected:
  void RunTable() {
    // The context a register write changes.
    for (const RequestCase &C : Cases()) {
      SCOPED_TRACE(C.Name);
      uint8_t Code = C.Code;
      auto Prepare = [&] {
        if (C.Prepare)
          C.Prepare(Context);
      };

      // A valid request: its reply and effect.
      Prepare();
      std::string Before(gDiagRecord->FirmwareIdText);
      ASSERT_EQ(Exchange(Request(Code, C.Body)).Kind, kReturned);
      int Length = DevelopmentRom ? C.DevLength : C.ProductionLength;
      if (Length < 0)
        Length = 8 + (int)Before.size() + 1; // the version string
      const DebugLinkPacket &Reply = OnlyReply(Code, (uint16_t)Length);
      int64_t Result = DevelopmentRom ? C.DevResult : C.ProductionResult;
      if (Result != kNoResult)
        EXPECT_EQ(Reply.PayloadU32(0), (uint32_t)Result);
      if (C.CheckReply && !Replies.empty())
        C.CheckReply(Reply);
      bool Expected = DevelopmentRom || C.ChangesOnProduction;
      if (C.Changed)
        EXPECT_EQ(C.Changed(), Expected) << "effect of the valid request";
      if (Code == DEBUG_REQUEST_WRITE_REGISTERS)
        EXPECT_EQ(Context.Rax, DevelopmentRom ? 0x7000u : 1u);

      // Forms the loop ignores: no reply, no effect.
      const struct {
        const char *What;
        uint8_t Code;
        int Length;
      } Ignored[] = {
          {"below its minimum", Code, C.Minimum - 1},
          {"code above 31", (uint8_t)(Code + 32), -1},
          {"bit 7 set", (uint8_t)(Code | DEBUG_REQUEST_REPLY), -1},
      };
      for (const auto &I : Ignored) {
        SCOPED_TRACE(I.What);
        Prepare();
        ASSERT_EQ(Exchange(Request(I.Code, C.Body, I.Length)).Kind, kReturned);
        EXPECT_TRUE(Replies.empty());
        if (C.Changed)
          EXPECT_FALSE(C.Changed());
        if (Code == DEBUG_REQUEST_WRITE_REGISTERS)
          EXPECT_EQ(Context.Rax, 1u);
      }
    }

    // Codes without a request: nothing answers.
    for (uint8_t Code : {4, 5, 6, 9, 10, 11, 13, 14, 15, 16, 17}) {
      SCOPED_TRACE(+Code);
      ASSERT_EQ(Exchange(Request(Code, Payload().U32(0).U32(0).U64(0))).Kind, kReturned);
      EXPECT_TRUE(Replies.empty());
    }

    // Reboot, last: a development ROM resets after answering.
    uint8_t Cf9Before = (uint8_t)Devices().ResetPort->Writes().size();
    emu::RunResult R = Exchange(Request(DEBUG_REQUEST_REBOOT));
    std::vector<uint8_t> Writes(Devices().ResetPort->Writes().begin() + Cf9Before,
                                Devices().ResetPort->Writes().end());
    if (DevelopmentRom) {
      EXPECT_EQ(R.Kind, emu::Outcome::ResetWarm);
      OnlyReply(DEBUG_REQUEST_REBOOT, 8); // the reply reached the host first
      EXPECT_EQ(Writes, (std::vector<uint8_t>{2, 6}));
    } else {
      EXPECT_EQ(R.Kind, kReturned);
      EXPECT_EQ(OnlyReply(DEBUG_REQUEST_REBOOT, 12).PayloadU32(0),
                (uint32_t)DEBUG_RESULT_NOT_DEVELOPMENT);
      EXPECT_TRUE(Writes.empty());
    }
  }
};

class ProductionRequestTableTest : public RequestTableTest {
protected:
  ProductionRequestTableTest() { DevelopmentRom = false; }
};

TEST_F(RequestTableTest, EveryRequestOnADevelopmentRom) {
  RunTable();
}

TEST_F(ProductionRequestTableTest, EveryRequestOnAProductionRom) {
  RunTable();
}

// ---- Memory -------------------------------------------------------------------------

TEST_F(DebugHostTest, MemoryReadsOfEveryLengthAndTheReadWindow) {
  for (int I = 0; I < 1025; ++I)
    Ram(kScratch)[I] = (uint8_t)I;
  const struct {
    uint32_t Length;
    uint16_t ReplyLength;
    uint32_t Result;
  } Reads[] = {{0, 12, 0}, {1, 13, 0}, {1024, 1036, 0}, {1025, 12, DEBUG_RESULT_TOO_LONG}};
  for (const auto &C : Reads) {
    SCOPED_TRACE(C.Length);
    ASSERT_EQ(
        Exchange(Request(DEBUG_REQUEST_READ_MEMORY, Payload().U64(kScratch).U32(C.Length))).Kind,
        kReturned);
    const DebugLinkPacket &P = OnlyReply(DEBUG_REQUEST_READ_MEMORY, C.ReplyLength);
    EXPECT_EQ(P.PayloadU32(0), C.Result);
    if (C.Result == 0 && C.Length > 0)
      EXPECT_EQ(PayloadValue(P, 4 + C.Length - 1, 1), (uint8_t)(C.Length - 1));
  }

  // The window moved into RAM (the host cannot map the first 64 KiB): the
  // bytes below it come back as 0 unread, physical reads see through it.
  gDiagRecord->ReadWindowLow = kScratch + 8;
  gDiagRecord->ReadWindowHigh = kScratch + 11;
  ASSERT_EQ(Exchange(Request(DEBUG_REQUEST_READ_MEMORY, Payload().U64(kScratch).U32(16))).Kind,
            kReturned);
  const DebugLinkPacket &Windowed = OnlyReply(DEBUG_REQUEST_READ_MEMORY, 28);
  for (uint32_t I = 0; I < 16; ++I)
    EXPECT_EQ(PayloadValue(Windowed, 4 + I, 1), I >= 8 && I <= 11 ? I : 0u) << I;
  ASSERT_EQ(
      Exchange(Request(DEBUG_REQUEST_READ_PHYSICAL, Payload().U64(kScratch).U32(16).U16(0))).Kind,
      kReturned);
  EXPECT_EQ(PayloadValue(OnlyReply(DEBUG_REQUEST_READ_PHYSICAL, 28), 4, 8), 0x0706050403020100u);

  // A range that would wrap past the top of the address space: the bytes
  // past it are 0, never read at address 0.
  gDiagRecord->ReadWindowLow = 0;
  gDiagRecord->ReadWindowHigh = ~0ULL;
  ASSERT_EQ(Exchange(Request(DEBUG_REQUEST_READ_PHYSICAL, Payload().U64(~0ULL).U32(0).U16(0))).Kind,
            kReturned);
  OnlyReply(DEBUG_REQUEST_READ_PHYSICAL, 12);
}

TEST_F(DebugHostTest, AFaultInsideARequestEndsItsReplyAndTheLoopServesOn) {
  // Its low 32 bits name mapped RAM: only the whole address faults. (In
  // the gap below the sanitizer's shadow, which nothing maps.)
  const uint64_t Unmapped = 0x10000000000ULL + kScratch;
  const struct {
    const char *What;
    std::string Bytes;
    uint8_t Code;
  } Faults[] = {
      {"an unmapped read",
       Request(DEBUG_REQUEST_READ_PHYSICAL, Payload().U64(Unmapped).U32(4).U16(0)),
       DEBUG_REQUEST_READ_PHYSICAL},
      {"an unmapped read inside the read window",
       Request(DEBUG_REQUEST_READ_MEMORY, Payload().U64(Unmapped).U32(4)),
       DEBUG_REQUEST_READ_MEMORY},
      {"a missing MSR", Request(DEBUG_REQUEST_READ_MSR, Payload().U32(0x12345).U16(0)),
       DEBUG_REQUEST_READ_MSR},
  };
  for (const auto &F : Faults) {
    SCOPED_TRACE(F.What);
    size_t LogBefore = BootLogText().size();
    ASSERT_EQ(Exchange(F.Bytes + Request(DEBUG_REQUEST_HOST_INFO)).Kind, kReturned);
    ASSERT_EQ(Replies.size(), 2u);
    // The reply was begun, then ended where the fault struck: its Length
    // says more than came.
    EXPECT_EQ(Replies[0].Code(), F.Code | DEBUG_REQUEST_REPLY);
    EXPECT_EQ(Replies[0].Bytes.size(), emu::kDebugPacketHeadersSize + 4);
    EXPECT_GT(Replies[0].Length(), 12);
    EXPECT_EQ(+gDiagRecord->ReplyOpen, 0);
    EXPECT_NE(BootLogText().find("Exception occurred, recovering...\n", LogBefore),
              std::string::npos);
    // The next request is served.
    EXPECT_EQ(Replies[1].Code(), DEBUG_REQUEST_HOST_INFO | DEBUG_REQUEST_REPLY);
  }

  // Writes that fault before any reply is begun: none comes, the loop
  // serves on.
  const struct {
    const char *What;
    std::string Bytes;
  } Unanswered[] = {
      {"a missing MSR written",
       Request(DEBUG_REQUEST_WRITE_MSR, Payload().U32(0x12345).U16(0).U64(1))},
      {"an unmapped write",
       Request(DEBUG_REQUEST_WRITE_MEMORY, Payload().U64(Unmapped).U32(1).U8(1))},
      {"an unmapped physical write",
       Request(DEBUG_REQUEST_WRITE_PHYSICAL, Payload().U64(Unmapped).U32(1).U16(0).U8(1))},
  };
  for (const auto &F : Unanswered) {
    SCOPED_TRACE(F.What);
    size_t LogBefore = BootLogText().size();
    ASSERT_EQ(Exchange(F.Bytes + Request(DEBUG_REQUEST_HOST_INFO)).Kind, kReturned);
    ASSERT_EQ(Replies.size(), 1u);
    EXPECT_EQ(Replies[0].Code(), DEBUG_REQUEST_HOST_INFO | DEBUG_REQUEST_REPLY);
    EXPECT_NE(BootLogText().find("Exception occurred, recovering...\n", LogBefore),
              std::string::npos);
  }
}

TEST_F(DebugHostTest, AWriteLongerThanItsPacketIsDroppedUnstored) {
  memset(Ram(kScratch), 0, 8);
  // Says 0x1000 bytes, carries 4: the bytes after the packet (the next
  // request, the "g") must never be stored as data.
  std::string Bytes =
      Request(DEBUG_REQUEST_WRITE_MEMORY, Payload().U64(kScratch).U32(0x1000).U32(0x44434241)) +
      Request(DEBUG_REQUEST_HOST_INFO);
  ASSERT_EQ(Exchange(Bytes).Kind, kReturned);
  ASSERT_EQ(Replies.size(), 1u);
  EXPECT_EQ(Replies[0].Code(), DEBUG_REQUEST_HOST_INFO | DEBUG_REQUEST_REPLY);
  EXPECT_EQ(memcmp(Ram(kScratch), "\0\0\0\0", 4), 0);

  // A range that would wrap past the top of the address space.
  ASSERT_EQ(Exchange(Request(DEBUG_REQUEST_WRITE_PHYSICAL,
                             Payload().U64(~0ULL - 1).U32(4).U16(0).U32(0x44434241)))
                .Kind,
            kReturned);
  EXPECT_TRUE(Replies.empty());
}

TEST_F(DebugHostTest, AVersionStringHoldingALineFeedGoesOutEscaped) {
  memcpy(gDiagRecord->FirmwareIdText, "EFI UUID=a\nb", 13);
  ASSERT_EQ(Exchange(Request(DEBUG_REQUEST_VERSION_STRING)).Kind, kReturned);
  const DebugLinkPacket &P = OnlyReply(DEBUG_REQUEST_VERSION_STRING, 8 + 13);
  EXPECT_EQ(std::string((const char *)P.Bytes.data() + 50, 13), std::string("EFI UUID=a\nb", 13));
  // On the wire: the line feed as 0xFE 0xF5, never bare.
  EXPECT_NE(Host->Sent().find("a\xFE\xF5"
                              "b"),
            std::string::npos);
  EXPECT_EQ(Host->Sent().find("a\nb"), std::string::npos);
}

// ---- Registers -----------------------------------------------------------------------

TEST_F(DebugHostTest, RegisterFlavoursReadTheX64ContextFieldByField) {
  Context.Rax = 0x1111111122222222, Context.Rbx = 0xB, Context.Rcx = 0xC, Context.Rdx = 0xD;
  Context.Rdi = 0xD1, Context.Rsi = 0x51, Context.Rbp = 0xB0, Context.Rsp = 0x5B;
  Context.Rip = 0xAAAAAAAA12345678, Context.Rflags = 0x246, Context.Ds = 0x18, Context.Es = 0x19;
  Context.Fs = 0x1A, Context.Gs = 0x1B, Context.R8 = 8, Context.R15 = 15;
  Context.ExceptionData = 0x12, Context.Cr2 = 0xCCCCCCCCDEADBEEF;
  Context.Dr0 = 0x100000000D0, Context.Dr3 = 0xD3, Context.Dr6 = 0xFFFF0FF0, Context.Dr7 = 0x400;
  Vector = 14;
  const struct {
    uint32_t Flavour;
    uint16_t Length;
    std::vector<std::pair<size_t, uint64_t>> Values; // (size, value) after the result
  } Reads[] = {
      {DEBUG_FLAVOUR_IA32_REGISTERS,
       76,
       {{4, 0x22222222},
        {4, 0xB},
        {4, 0xC},
        {4, 0xD},
        {4, 0xD1},
        {4, 0x51},
        {4, 0xB0},
        {4, 0x5B},
        {4, 0x2B},
        {4, 0x246},
        {4, 0x12345678},
        {4, 0x33},
        {4, 0x18},
        {4, 0x19},
        {4, 0x1A},
        {4, 0x1B}}},
      {DEBUG_FLAVOUR_IA32_FLOATING, 536, {}},
      {DEBUG_FLAVOUR_IA32_EXCEPTION, 24, {{4, 14}, {4, 0x12}, {4, 0xDEADBEEF}}},
      {DEBUG_FLAVOUR_X64_REGISTERS,
       180,
       {{8, 0x1111111122222222},
        {8, 0xB},
        {8, 0xC},
        {8, 0xD},
        {8, 0xD1},
        {8, 0x51},
        {8, 0xB0},
        {8, 0x5B},
        {8, 8},
        {8, 0},
        {8, 0},
        {8, 0},
        {8, 0},
        {8, 0},
        {8, 0},
        {8, 15},
        {8, 0xAAAAAAAA12345678},
        {8, 0x246},
        {8, 0x33},
        {8, 0x1A},
        {8, 0x1B}}},
      {DEBUG_FLAVOUR_X64_FLOATING, 536, {}},
      {DEBUG_FLAVOUR_X64_EXCEPTION, 28, {{4, 14}, {4, 0x12}, {8, 0xCCCCCCCCDEADBEEF}}},
      {DEBUG_FLAVOUR_IA32_DEBUG,
       44,
       {{4, 0xD0}, {4, 0}, {4, 0}, {4, 0xD3}, {4, 0}, {4, 0}, {4, 0xFFFF0FF0}, {4, 0x400}}},
      {DEBUG_FLAVOUR_X64_DEBUG,
       76,
       {{8, 0x100000000D0},
        {8, 0},
        {8, 0},
        {8, 0xD3},
        {8, 0},
        {8, 0},
        {8, 0xFFFF0FF0},
        {8, 0x400}}},
      {7, 12, {}},
      {9, 12, {}},
      {0, 12, {}},
      {0x80000004, 12, {}},
  };
  for (const auto &C : Reads) {
    SCOPED_TRACE(C.Flavour);
    ASSERT_EQ(Exchange(Request(DEBUG_REQUEST_READ_REGISTERS, Payload().U32(0).U32(C.Flavour))).Kind,
              kReturned);
    const DebugLinkPacket &P = OnlyReply(DEBUG_REQUEST_READ_REGISTERS, C.Length);
    EXPECT_EQ(P.PayloadU32(0), C.Length == 12 ? (uint32_t)DEBUG_RESULT_UNSUPPORTED : 0u);
    size_t At = 4;
    for (const auto &[Size, Value] : C.Values) {
      EXPECT_EQ(PayloadValue(P, At, Size), Value) << "at " << At;
      At += Size;
    }
    if (C.Length == 536)
      EXPECT_EQ(std::vector<uint8_t>(P.Bytes.begin() + 54, P.Bytes.end()),
                std::vector<uint8_t>(524, 0));
  }
}

TEST_F(DebugHostTest, RegisterWritesByFlavour) {
  Context.Rax = 1;
  Context.Rip = 2;
  const struct {
    const char *What;
    Payload Body;
    int ReplyResult; // -1: the request ends without a reply
  } Writes[] = {
      // Read whole and refused: the context keeps its 64-bit values.
      {"IA32 registers", Payload().U32(0).U32(DEBUG_FLAVOUR_IA32_REGISTERS).Zeros(64),
       DEBUG_RESULT_UNSUPPORTED},
      {"IA32 floating point", Payload().U32(0).U32(DEBUG_FLAVOUR_IA32_FLOATING).Zeros(524), 0},
      {"x64 floating point", Payload().U32(0).U32(DEBUG_FLAVOUR_X64_FLOATING).Zeros(524), 0},
      // Flavour 3 and every flavour that cannot be written end the request
      // at once: the rest of the packet is skipped, and a "g" inside it
      // never resumes.
      {"IA32 exception", Payload().U32(0).U32(DEBUG_FLAVOUR_IA32_EXCEPTION).Text("ggg"), -1},
      {"x64 debug registers", Payload().U32(0).U32(DEBUG_FLAVOUR_X64_DEBUG).Text("ggg"), -1},
      {"unknown", Payload().U32(0).U32(77).Text("ggg"), -1},
  };
  for (const auto &W : Writes) {
    SCOPED_TRACE(W.What);
    ASSERT_EQ(Exchange(Request(DEBUG_REQUEST_WRITE_REGISTERS, W.Body) +
                           Request(DEBUG_REQUEST_RESUME, Payload().U32(0)),
                       /*ThenResume=*/false)
                  .Kind,
              kReturned);
    ASSERT_EQ(Replies.size(), W.ReplyResult < 0 ? 1u : 2u);
    if (W.ReplyResult >= 0) {
      EXPECT_EQ(Replies[0].Code(), DEBUG_REQUEST_WRITE_REGISTERS | DEBUG_REQUEST_REPLY);
      EXPECT_EQ(Replies[0].PayloadU32(0), (uint32_t)W.ReplyResult);
    }
    EXPECT_EQ(Replies.back().Code(), DEBUG_REQUEST_RESUME | DEBUG_REQUEST_REPLY);
    EXPECT_EQ(Context.Rax, 1u);
    EXPECT_EQ(Context.Rip, 2u);
  }
}

// A real breakpoint in code: the host reads the registers, writes them
// back with another RAX and RIP, and the code resumes where and with what
// the host said.
TEST_F(DebugHostTest, AWriteOfRipAndRaxChangesWhatTheResumedCodeDoes) {
  Host->OnPacket([this](const DebugLinkPacket &P) {
    if (P.Code() != (DEBUG_REQUEST_READ_REGISTERS | DEBUG_REQUEST_REPLY) || P.Length() != 180)
      return;
    // BreakWithRax: int3, then a 3-byte move that would put the argument
    // back into RAX; the new RIP passes over it.
    Payload Write = X64RegisterWrite(P, [](int I, uint64_t V) {
      return I == 0 ? 0xC0FFEE : I == 16 ? V + 3 : V;
    });
    Host->Deliver(Request(DEBUG_REQUEST_WRITE_REGISTERS, Write) +
                      Request(DEBUG_REQUEST_RESUME, Payload().U32(0)),
                  emu::kPsPerMs);
  });
  Host->ReplyWhen(
      "Waiting for debugger...",
      Request(DEBUG_REQUEST_READ_REGISTERS, Payload().U32(0).U32(DEBUG_FLAVOUR_X64_REGISTERS)),
      emu::kPsPerMs);
  uint64_t Returned = 0;
  ASSERT_EQ(RunFirmware([&] { Returned = BreakWithRax(0x55); }).Kind, kReturned);
  EXPECT_EQ(Returned, 0xC0FFEEu);
  const std::vector<DebugLinkPacket> &All = Host->Packets();
  ASSERT_GE(All.size(), 3u);
  EXPECT_EQ(PayloadValue(All[All.size() - 3], 4, 8), 0x55u); // RAX as the breakpoint had it
  EXPECT_EQ(All[All.size() - 2].PayloadU32(0), 0u);          // the write
  EXPECT_EQ(All.back().Code(), DEBUG_REQUEST_RESUME | DEBUG_REQUEST_REPLY);
}

// ---- Breakpoints ---------------------------------------------------------------------

TEST_F(DebugHostTest, BreakpointSlotsFillUpAndRefuseWhatTheyCannotHold) {
  auto Set = [&](uint64_t Address) {
    EXPECT_EQ(Exchange(Request(DEBUG_REQUEST_SET_BREAKPOINT, Payload().U64(Address))).Kind,
              kReturned);
    return OnlyReply(DEBUG_REQUEST_SET_BREAKPOINT, 12).PayloadU32(0);
  };
  auto Remove = [&](uint64_t Address) {
    EXPECT_EQ(Exchange(Request(DEBUG_REQUEST_REMOVE_BREAKPOINT, Payload().U64(Address))).Kind,
              kReturned);
    return OnlyReply(DEBUG_REQUEST_REMOVE_BREAKPOINT, 12).PayloadU32(0);
  };
  // Hardware slots 0-2 (3 is the port-0x80 watch), then the 64 software
  // slots, then none.
  for (uint64_t I = 0; I < 3; ++I)
    ASSERT_EQ(Set(kScratch + I), 0u) << I;
  // A software slot needs a byte it can read and write: an unmapped
  // address and code no one may write are refused with an answer, again
  // when asked again, and take no slot.
  const uint64_t Unmapped = 0x1000, ReadOnly = (uint64_t)(uintptr_t)&Devices;
  const uint8_t ReadOnlyByte = *Ram(ReadOnly);
  for (uint64_t Address : {Unmapped, Unmapped, ReadOnly}) {
    SCOPED_TRACE(Address);
    EXPECT_EQ(Set(Address), (uint32_t)DEBUG_RESULT_NO_SLOT);
    for (UINT64 Taken : gDebugStubState.SoftwareBreakpointAddresses)
      EXPECT_EQ(Taken, 0u);
  }
  EXPECT_EQ(*Ram(ReadOnly), ReadOnlyByte);
  for (uint64_t I = 3; I < 3 + 64; ++I)
    ASSERT_EQ(Set(kScratch + I), 0u) << I;
  EXPECT_EQ(gDiagRecord->HardwareBreakpointSlots[2].Slot.Address, kScratch + 2);
  EXPECT_EQ(Ram(kScratch)[3], 0xCC); // slot 4: the first software slot
  EXPECT_EQ(Set(kScratch + 100), (uint32_t)DEBUG_RESULT_NO_SLOT);
  // Absent.
  EXPECT_EQ(Remove(kScratch + 100), (uint32_t)DEBUG_RESULT_NOT_FOUND);
  // A software slot removed puts its byte back.
  EXPECT_EQ(Remove(kScratch + 3), 0u);
  EXPECT_EQ(Ram(kScratch)[3], 0);
  // At or above 4 GiB: refused whole, never cut to 32 bits.
  EXPECT_EQ(Set(0x100000000ULL + kScratch + 3), (uint32_t)DEBUG_RESULT_NO_SLOT);
  EXPECT_EQ(Ram(kScratch)[3], 0);
  EXPECT_EQ(Remove(0x100000000ULL + kScratch + 4), (uint32_t)DEBUG_RESULT_NOT_FOUND);
  EXPECT_EQ(Ram(kScratch)[4], 0xCC);
  // Address 0 goes to no software slot.
  EXPECT_EQ(Set(0), (uint32_t)DEBUG_RESULT_NO_SLOT);
}

// Software breakpoints on code the stub runs itself while it serves the
// host (the print routine, the port read that polls COM1), set through a
// real breakpoint exception: they are out of the code while the handler
// runs, so every request is answered, and stand in it again once the
// interrupted code goes on.
TEST_F(DebugHostTest, BreakpointsOnTheStubsOwnCodeDoNotLockTheHostOut) {
  auto Set = [](uint64_t Address) {
    return Request(DEBUG_REQUEST_SET_BREAKPOINT, Payload().U64(Address));
  };
  auto Remove = [](uint64_t Address) {
    return Request(DEBUG_REQUEST_REMOVE_BREAKPOINT, Payload().U64(Address));
  };
  // The hardware slots taken first: the two below go to software slots.
  for (uint64_t I = 0; I < 3; ++I) {
    ASSERT_EQ(Exchange(Set(kScratch + I)).Kind, kReturned);
    ASSERT_EQ(OnlyReply(DEBUG_REQUEST_SET_BREAKPOINT, 12).PayloadU32(0), 0u);
  }
  const uint64_t Print = (uint64_t)(uintptr_t)&DiagPrint;
  const uint64_t PortRead = (uint64_t)(uintptr_t)&IoRead8;
  const uint8_t PrintByte = *Ram(Print), PortByte = *Ram(PortRead);
  ASSERT_NE(PrintByte, 0xCC);
  ASSERT_NE(PortByte, 0xCC);

  // One stop of the boot: the host's requests, then "g". A stop that
  // locks the host out ends at the time limit instead.
  emu::Machine &M = emu::Machine::Current();
  auto Stop = [&](const std::string &Bytes) {
    size_t Before = Host->Packets().size();
    Host->ReplyWhen("Waiting for debugger...", Bytes + "g", emu::kPsPerMs);
    M.SetTimeLimit(M.Time().NowPs() + 250 * emu::kPsPerMs);
    EXPECT_EQ(RunFirmware([] { RaiseBreakpoint(); }).Kind, kReturned);
    M.SetTimeLimit(0);
    return std::vector<DebugLinkPacket>(Host->Packets().begin() + Before, Host->Packets().end());
  };

  std::vector<DebugLinkPacket> Got =
      Stop(Set(Print) + Set(PortRead) + Request(DEBUG_REQUEST_HOST_INFO));
  ASSERT_EQ(Got.size(), 3u);
  EXPECT_EQ(Got[0].PayloadU32(0), 0u);
  EXPECT_EQ(Got[1].PayloadU32(0), 0u);
  EXPECT_EQ(Got[2].Code(), DEBUG_REQUEST_HOST_INFO | DEBUG_REQUEST_REPLY);
  EXPECT_EQ(*Ram(Print), 0xCC);
  EXPECT_EQ(*Ram(PortRead), 0xCC);

  // The next stop (its message printed, COM1 polled) serves the host, and
  // the breakpoints come out for good.
  Got = Stop(Request(DEBUG_REQUEST_HOST_INFO) + Remove(Print) + Remove(PortRead));
  ASSERT_EQ(Got.size(), 3u);
  EXPECT_EQ(Got[0].Code(), DEBUG_REQUEST_HOST_INFO | DEBUG_REQUEST_REPLY);
  EXPECT_EQ(Got[1].PayloadU32(0), 0u);
  EXPECT_EQ(Got[2].PayloadU32(0), 0u);
  EXPECT_EQ(*Ram(Print), PrintByte);
  EXPECT_EQ(*Ram(PortRead), PortByte);
  for (UINT64 Taken : gDebugStubState.SoftwareBreakpointAddresses)
    EXPECT_EQ(Taken, 0u);
}

} // namespace
