// The debuglink client's requests: one command for each request of the
// debug stub (connection, processor and protocol information, registers,
// memory, breakpoints, I/O ports, MSRs, resume and reboot), each printing
// its reply decoded.
#include <cstdio>
#include <cstring>

#include "tools/common/Hex.h"
#include "tools/common/HostFile.h"
#include "tools/debuglink/Commands.h"

namespace debuglink::commands {

namespace {

// ---- Payloads and printing --------------------------------------------------------

std::string ResultText(uint32_t Result) {
  // Any value not listed prints as its number, so an unknown result still shows.
  switch (Result) {
  case DEBUG_RESULT_DONE:
    return "done";
  case DEBUG_RESULT_TOO_LONG:
    return "refused: longer than " + std::to_string(DEBUG_READ_MEMORY_MAX) + " bytes";
  case DEBUG_RESULT_UNSUPPORTED:
    return "refused: flavour or width not supported";
  case DEBUG_RESULT_NOT_DEVELOPMENT:
    return "refused: not a development ROM";
  case DEBUG_RESULT_NO_SLOT:
    return "refused: no breakpoint slot (or not a development ROM)";
  case DEBUG_RESULT_NOT_FOUND:
    return "refused: no such breakpoint (or not a development ROM)";
  default:
    return "result " + std::to_string(Result);
  }
}

// Bytes written as hexadecimal pairs ("0a41fa").
bool BytesArgument(const std::string &Text, std::vector<uint8_t> *Out, std::string *Error) {
  // ParseHexBytes decides which form is accepted; this function only adds the message on failure.
  if (!host::ParseHexBytes(Text, Out)) {
    *Error = "'" + Text + "' is not hexadecimal byte pairs";
    return false;
  }
  return true;
}

// Sixteen bytes a row: the address, the bytes, and the printable ones.
void Dump(std::ostream &Out, uint64_t Address, const std::vector<uint8_t> &Data) {
  // Example: 20 bytes at 0x1000 print as a full row at 0x1000 and a row of 4 bytes at 0x1010.
  // Bytes outside 0x20-0x7E show as '.'.
  constexpr size_t kRow = 16;
  for (size_t I = 0; I < Data.size(); I += kRow) {
    size_t Size = std::min(kRow, Data.size() - I);
    std::string Text;
    for (size_t J = I; J < I + Size; ++J)
      Text += Data[J] >= 0x20 && Data[J] < 0x7F ? (char)Data[J] : '.';
    Out << host::Hex(Address + I, 16) << ":" << host::HexBytes(&Data[I], Size, " ") << "  " << Text
        << "\n";
  }
}

// A reply whose payload holds Size bytes at least: else it is malformed.
bool Holds(const Reply &R, size_t Size, std::string *Error) {
  // This is only a lower bound: extra payload bytes are accepted.
  if (R.Payload.size() >= Size)
    return true;
  *Error = "malformed reply: " + std::to_string(R.Payload.size()) + " bytes, " +
           std::to_string(Size) + " expected";
  return false;
}

// ---- Register flavours ------------------------------------------------------------------

struct FlavourLayout {
  // The flavour number that is sent in the read request and matched against the command's
  // argument.
  uint32_t Id;
  // 0 where Widths supplies a width for each value instead.
  int Width; // of each value
  // Names in payload order. A "-" holds the place of a value that is read but not named.
  std::vector<const char *> Names;
  // Non-zero only for the floating-point flavours. Their payload is this many bytes and is not
  // printed.
  size_t ZeroBytes;
};

const std::vector<FlavourLayout> &Flavours() {
  // Built once, on the first call. Regs, SetReg and the width lookup all find layouts here by Id.
  static const std::vector<FlavourLayout> F = {
      {DEBUG_FLAVOUR_IA32_REGISTERS,
       4,
       {"EAX", "EBX", "ECX", "EDX", "EDI", "ESI", "EBP", "ESP", "SS", "EFLAGS", "EIP", "CS", "DS",
        "ES", "FS", "GS"},
       0},
      {DEBUG_FLAVOUR_IA32_FLOATING, 4, {}, DEBUG_FLOATING_STATE_SIZE},
      {DEBUG_FLAVOUR_IA32_EXCEPTION, 4, {"VECTOR", "ERROR", "CR2"}, 0},
      {DEBUG_FLAVOUR_X64_REGISTERS,
       8,
       {"RAX", "RBX", "RCX", "RDX", "RDI", "RSI", "RBP",    "RSP", "R8", "R9", "R10",
        "R11", "R12", "R13", "R14", "R15", "RIP", "RFLAGS", "CS",  "FS", "GS"},
       0},
      {DEBUG_FLAVOUR_X64_FLOATING, 8, {}, DEBUG_FLOATING_STATE_SIZE},
      {DEBUG_FLAVOUR_X64_EXCEPTION, 0, {"VECTOR", "ERROR", "CR2"}, 0},
      {DEBUG_FLAVOUR_IA32_DEBUG, 4, {"DR0", "DR1", "DR2", "DR3", "-", "-", "DR6", "DR7"}, 0},
      {DEBUG_FLAVOUR_X64_DEBUG, 8, {"DR0", "DR1", "DR2", "DR3", "-", "-", "DR6", "DR7"}, 0},
  };
  return F;
}

// Widths of a flavour's values in order (flavour 6 mixes them).
std::vector<int> Widths(const FlavourLayout &L) {
  // Example: the x64 exception flavour reads VECTOR and ERROR as 4 bytes each and CR2 as 8, 16
  // bytes in all. Every other flavour repeats its Width once per name.
  if (L.Id == DEBUG_FLAVOUR_X64_EXCEPTION)
    return {4, 4, 8};
  return std::vector<int>(L.Names.size(), L.Width);
}

bool ReadRegisters(Session &S, uint32_t Flavour, Reply *R, std::string *Error) {
  // The payload is a zero word, then the flavour. Only the 4-byte result is required here; callers
  // check the rest once they know the layout.
  return S.Request(DEBUG_REQUEST_READ_REGISTERS, Bytes().U32(0).U32(Flavour).V, R, Error) &&
         Holds(*R, 4, Error);
}

} // namespace

bool Regs(Session &S, const Args &A, std::string *Error) {
  // Without an argument, the x64 register flavour is read.
  uint64_t Flavour = DEBUG_FLAVOUR_X64_REGISTERS;
  if (!A.empty() && !Number(A[0], 0xFFFFFFFF, &Flavour, "flavour", Error))
    return false;
  Reply R;
  if (!ReadRegisters(S, (uint32_t)Flavour, &R, Error))
    return false;
  std::ostream &Out = S.Out();
  uint32_t Result = R.U32(0);
  Out << "regs: flavour " << Flavour << ": " << ResultText(Result) << "\n";
  // A refusal is reported in the printed line and still counts as success. Only a missing or short
  // reply fails the command.
  if (Result != DEBUG_RESULT_DONE)
    return true;
  // A flavour that is not in the table prints only its result line.
  for (const FlavourLayout &L : Flavours()) {
    if (L.Id != Flavour)
      continue;
    std::vector<int> W = Widths(L);
    // The bytes expected after the result word. Example: x64 registers are 21 values of 8 bytes,
    // so 4 + 168 = 172 bytes must be present.
    size_t Size = L.ZeroBytes;
    for (int X : W)
      Size += (size_t)X;
    if (!Holds(R, 4 + Size, Error))
      return false;
    // Floating-point flavours have no names, so only their size is reported.
    if (L.ZeroBytes != 0) {
      Out << "  " << L.ZeroBytes << " bytes of floating-point state (the stub keeps none)\n";
      return true;
    }
    size_t At = 4;
    for (size_t I = 0; I < L.Names.size(); ++I) {
      char Line[64];
      snprintf(Line, sizeof Line, "  %-6s = %s", L.Names[I],
               host::Hex(R.Value(At, W[I]), 2 * W[I]).c_str());
      // Three registers per line: a newline follows indices 2, 5, 8 and so on, and also the last
      // name.
      Out << Line << ((I % 3 == 2 || I + 1 == L.Names.size()) ? "\n" : "");
      At += (size_t)W[I];
    }
  }
  return true;
}

bool SetReg(Session &S, const Args &A, std::string *Error) {
  const FlavourLayout *X64 = nullptr;
  // Names are matched without regard to case against the x64 register layout. Index stays at
  // Names.size() when none matches.
  for (const FlavourLayout &L : Flavours())
    if (L.Id == DEBUG_FLAVOUR_X64_REGISTERS)
      X64 = &L;
  size_t Index = X64->Names.size();
  for (size_t I = 0; I < X64->Names.size(); ++I)
    if (strcasecmp(A[0].c_str(), X64->Names[I]) == 0)
      Index = I;
  uint64_t Value;
  if (Index == X64->Names.size()) {
    *Error = "'" + A[0] + "' is not a register of the x64 flavour";
    return false;
  }
  if (!Number(A[1], UINT64_MAX, &Value, "value", Error))
    return false;
  // The registers as they are, one changed, written back whole.
  Reply R;
  if (!ReadRegisters(S, DEBUG_FLAVOUR_X64_REGISTERS, &R, Error))
    return false;
  // When the result is not done, Holds is never evaluated; if Error is empty, the refusal text is
  // used. When the payload is short, Holds has already set Error.
  if (R.U32(0) != DEBUG_RESULT_DONE || !Holds(R, 4 + 8 * X64->Names.size(), Error)) {
    if (Error->empty())
      *Error = "registers not read: " + ResultText(R.U32(0));
    return false;
  }
  // The write payload repeats the read's header, a zero word and the flavour. Then come all 21
  // values at 8 bytes each, with the named one replaced by Value.
  Bytes Write;
  Write.U32(0).U32(DEBUG_FLAVOUR_X64_REGISTERS);
  for (size_t I = 0; I < X64->Names.size(); ++I)
    Write.U64(I == Index ? Value : R.Value(4 + 8 * I, 8));
  if (!S.Request(DEBUG_REQUEST_WRITE_REGISTERS, Write.V, &R, Error) || !Holds(R, 4, Error))
    return false;
  S.Out() << "setreg: " << X64->Names[Index] << " = " << host::Hex(Value) << ": "
          << ResultText(R.U32(0)) << "\n";
  return true;
}

// ---- Requests ------------------------------------------------------------------------------

bool Connect(Session &S, const Args &, std::string *Error) {
  Reply R;
  uint16_t Port = S.Settings().Host.Port;
  // Payload: the client's port twice, each high byte first, then the name with its terminating
  // zero (10 bytes for "debuglink").
  Bytes P;
  P.Port(Port).Port(Port);
  const char Name[] = "debuglink";
  P.V.insert(P.V.end(), Name, Name + sizeof Name); // with its zero
  if (!S.Request(DEBUG_REQUEST_CONNECT, P.V, &R, Error) || !Holds(R, 4, Error))
    return false;
  // The port is recorded in the session once any reply arrives, whatever its result word says.
  S.SetConnected(Port);
  S.Out() << "connect: " << ResultText(R.U32(0)) << "; replies and notices to port " << Port
          << "\n";
  return true;
}

bool Disconnect(Session &S, const Args &, std::string *Error) {
  Reply R;
  if (!S.Request(DEBUG_REQUEST_DISCONNECT, {}, &R, Error))
    return false;
  S.SetDisconnected();
  S.Out() << "disconnect: done\n";
  return true;
}

bool HostInfo(Session &S, const Args &, std::string *Error) {
  Reply R;
  // Three 32-bit words. The middle one is also compared with the x64 processor type.
  if (!S.Request(DEBUG_REQUEST_HOST_INFO, {}, &R, Error) || !Holds(R, 12, Error))
    return false;
  S.Out() << "hostinfo: " << R.U32(0) << ", processor type " << host::Hex(R.U32(4), 8)
          << (R.U32(4) == DEBUG_HOST_PROCESSOR_X64 ? " (x64 context)" : "") << ", " << R.U32(8)
          << "\n";
  return true;
}

bool Version(Session &S, const Args &, std::string *Error) {
  Reply R;
  // Four 32-bit words: the first two print joined by a dot, the last two in parentheses.
  if (!S.Request(DEBUG_REQUEST_VERSION, {}, &R, Error) || !Holds(R, 16, Error))
    return false;
  S.Out() << "version: " << R.U32(0) << "." << R.U32(4) << " (" << R.U32(8) << ", " << R.U32(12)
          << ")\n";
  return true;
}

bool Resume(Session &S, const Args &, std::string *Error) {
  Reply R;
  // A single zero word is sent, and the reply's payload is not inspected.
  if (!S.Request(DEBUG_REQUEST_RESUME, Bytes().U32(0).V, &R, Error))
    return false;
  S.Out() << "resume: the firmware goes on\n";
  return true;
}

bool Reattach(Session &S, const Args &A, std::string *Error) {
  uint64_t Port;
  if (!Number(A[0], 0xFFFF, &Port, "port", Error))
    return false;
  Reply R;
  // The new port goes out high byte first. The session takes it once the stub answers.
  if (!S.Request(DEBUG_REQUEST_REATTACH, Bytes().Port((uint16_t)Port).V, &R, Error))
    return false;
  S.SetConnected((uint16_t)Port);
  S.Out() << "reattach: replies to port " << Port << "\n";
  return true;
}

bool Reboot(Session &S, const Args &, std::string *Error) {
  Reply R;
  if (!S.Request(DEBUG_REQUEST_REBOOT, {}, &R, Error))
    return false;
  // An empty payload is read as the board resetting; otherwise its result word is printed.
  S.Out() << "reboot: " << (R.Payload.empty() ? "the board resets" : ResultText(R.U32(0))) << "\n";
  return true;
}

bool Read(Session &S, const Args &A, std::string *Error, uint8_t Code, const char *Name) {
  uint64_t Address, Length;
  // The length accepts the K, M and G suffixes and must fit in 32 bits.
  if (!AddressArgument(A[0], &Address, Error) ||
      !Number(A[1], 0xFFFFFFFF, &Length, "length", Error, host::NumberKind::Size))
    return false;
  std::vector<uint8_t> Data;
  bool Faulted;
  bool Read = S.ReadMemory(Code, Address, (uint32_t)Length, &Data, Error, &Faulted);
  // A read the stub's recovery ended early shows the bytes before the
  // fault, then fails with it.
  if (!Read && !Faulted)
    return false;
  // Reached on success or after a fault. After a fault, Data holds the bytes read before it, and
  // returning Read makes the command fail after they are printed.
  S.Out() << Name << ": " << Data.size() << " bytes at " << host::Hex(Address) << "\n";
  Dump(S.Out(), Address, Data);
  return Read;
}

bool Write(Session &S, const Args &A, std::string *Error, uint8_t Code, const char *Name) {
  uint64_t Address;
  std::vector<uint8_t> Data;
  if (!AddressArgument(A[0], &Address, Error) || !BytesArgument(A[1], &Data, Error))
    return false;
  Bytes P;
  // Payload: a 64-bit address and a 32-bit count, then a 16-bit zero only for physical writes,
  // then the bytes.
  P.U64(Address).U32(Data.size());
  if (Code == DEBUG_REQUEST_WRITE_PHYSICAL)
    P.U16(0);
  P.V.insert(P.V.end(), Data.begin(), Data.end());
  Reply R;
  bool Faulted;
  if (!S.Request(Code, P.V, &R, Error, &Faulted)) {
    // The stub stores the bytes as they come, up to the one it faulted on.
    if (Faulted)
      *Error = "the stub faulted writing " + host::FormatBytes(Data.size()) + " at " +
               host::Hex(Address) + " and recovered; any bytes before the fault stay written";
    return false;
  }
  // A reply that came must hold a result word. A refusal is printed, not treated as a failure.
  if (!Holds(R, 4, Error))
    return false;
  S.Out() << Name << ": " << Data.size() << " bytes at " << host::Hex(Address) << ": "
          << ResultText(R.U32(0)) << "\n";
  return true;
}

// The debug registers of the interrupted code (x64 flavour 11: DR0-DR3,
// two zeros, DR6, DR7), as the stub will load them when it resumes.
namespace {

// Only DR0-DR3 and DR7 are kept; DR6 and the two zero slots are skipped.
struct DebugRegisters {
  uint64_t Dr[4] = {};
  uint64_t Dr7 = 0;
  // Hardware slot N holds an execution breakpoint at Address, enabled.
  bool Executes(int N, uint64_t Address) const {
    // In DR7, bits 2N and 2N+1 enable slot N, and the two bits at 16+4N give its condition, where
    // 0 means execution. Example: slot 1 uses enable bits 2-3 and condition bits 20-21.
    return Dr[N] == Address && (Dr7 >> (2 * N) & 3) != 0 && (Dr7 >> (16 + 4 * N) & 3) == 0;
  }
};

bool ReadDebugRegisters(Session &S, DebugRegisters *D, std::string *Error) {
  Reply R;
  // Asks for the x64 debug flavour: eight 8-byte values after the result, 68 bytes in all.
  if (!S.Request(DEBUG_REQUEST_READ_REGISTERS, Bytes().U32(0).U32(DEBUG_FLAVOUR_X64_DEBUG).V, &R,
                 Error))
    return false;
  if (R.U32(0) != DEBUG_RESULT_DONE) {
    *Error = "debug registers not read: " + ResultText(R.U32(0));
    return false;
  }
  if (!Holds(R, 4 + 8 * 8, Error))
    return false;
  for (int N = 0; N < 4; ++N)
    D->Dr[N] = R.Value(4 + 8 * N, 8);
  // DR7 is the eighth value, at offset 4 + 56 = 60.
  D->Dr7 = R.Value(4 + 8 * 7, 8);
  return true;
}

// break ADDRESS: the stub takes the first free hardware slot (DR0-DR3)
// before the software ones (a breakpoint byte in the code), and does not
// say which; the debug registers before and after tell. A hardware
} // namespace

// execution breakpoint is programmed but never stops the virtual board.
bool SetBreakpoint(Session &S, const Args &A, std::string *Error) {
  uint64_t Address;
  if (!AddressArgument(A[0], &Address, Error))
    return false;
  DebugRegisters Before, After;
  Reply R;
  // The registers are read before the breakpoint is set, so the comparison afterwards sees only
  // the slot that changed.
  if (!ReadDebugRegisters(S, &Before, Error) ||
      !S.Request(DEBUG_REQUEST_SET_BREAKPOINT, Bytes().U64(Address).V, &R, Error) ||
      !Holds(R, 4, Error))
    return false;
  S.Out() << "break " << host::Hex(Address) << ": " << ResultText(R.U32(0));
  // A refusal ends the line and is not a failure; the second read of the registers is skipped.
  if (R.U32(0) != DEBUG_RESULT_DONE) {
    S.Out() << "\n";
    return true;
  }
  if (!ReadDebugRegisters(S, &After, Error))
    return false;
  // A slot counts only if it executes at Address now and did not before. A slot that already held
  // the same breakpoint is not counted, so the report falls to the software case.
  int Hardware = -1;
  for (int N = 0; N < 4 && Hardware < 0; ++N)
    if (After.Executes(N, Address) && !Before.Executes(N, Address))
      Hardware = N;
  if (Hardware >= 0)
    S.Out() << ", in hardware slot " << Hardware << " (DR" << Hardware
            << "), which does not stop the virtual board\n";
  else
    S.Out() << ", in a software slot (a breakpoint byte in the code)\n";
  return true;
}

bool RemoveBreakpoint(Session &S, const Args &A, std::string *Error) {
  uint64_t Address;
  if (!AddressArgument(A[0], &Address, Error))
    return false;
  Reply R;
  if (!S.Request(DEBUG_REQUEST_REMOVE_BREAKPOINT, Bytes().U64(Address).V, &R, Error) ||
      !Holds(R, 4, Error))
    return false;
  S.Out() << "unbreak " << host::Hex(Address) << ": " << ResultText(R.U32(0)) << "\n";
  return true;
}

bool VersionString(Session &S, const Args &, std::string *Error) {
  Reply R;
  if (!S.Request(DEBUG_REQUEST_VERSION_STRING, {}, &R, Error))
    return false;
  std::string Text(R.Payload.begin(), R.Payload.end());
  // The payload must end in a zero byte, which is dropped before printing.
  if (Text.empty() || Text.back() != '\0') {
    *Error = "malformed reply: the version string has no terminating zero";
    return false;
  }
  Text.pop_back();
  S.Out() << "versionstring: " << Text << "\n";
  return true;
}

bool PortIo(Session &S, const Args &A, std::string *Error, bool Write) {
  uint64_t Port, Width, Value = 0;
  if (!Number(A[0], 0xFFFF, &Port, "port", Error) ||
      !Number(A[1], 0xFFFF, &Width, "width", Error) ||
      (Write && !Number(A[2], 0xFFFFFFFF, &Value, "value", Error)))
    return false;
  Bytes P;
  // Payload: a zero 16-bit word, then the port and the width, 16 bits each. For writes, the value
  // follows in Width bytes.
  P.U16(0).U16(Port).U16(Width);
  // A width the stub does not take is sent without a value: it reads none.
  if (Write && (Width == 1 || Width == 2 || Width == 4))
    P.Put(Value, (int)Width);
  Reply R;
  if (!S.Request(Write ? DEBUG_REQUEST_WRITE_IO_PORT : DEBUG_REQUEST_READ_IO_PORT, P.V, &R,
                 Error) ||
      !Holds(R, 4, Error))
    return false;
  S.Out() << (Write ? "out " : "in ") << host::Hex(Port, 4) << " width " << Width << ": "
          << ResultText(R.U32(0));
  // Only a completed read carries the value, in Width bytes after the result. Value reads at most
  // 8 of them. Example: width 2 reads bytes 4 and 5 and prints 4 hex digits.
  if (!Write && R.U32(0) == DEBUG_RESULT_DONE) {
    if (!Holds(R, 4 + Width, Error))
      return false;
    S.Out() << ", " << host::Hex(R.Value(4, Width), 2 * (int)Width);
  }
  S.Out() << "\n";
  return true;
}

bool Msr(Session &S, const Args &A, std::string *Error, bool Write) {
  uint64_t Index, Value = 0;
  if (!Number(A[0], 0xFFFFFFFF, &Index, "MSR", Error) ||
      (Write && !Number(A[1], UINT64_MAX, &Value, "value", Error)))
    return false;
  Bytes P;
  // Payload: the 32-bit MSR index and a 16-bit zero, then the 64-bit value for writes.
  P.U32(Index).U16(0);
  if (Write)
    P.U64(Value);
  Reply R;
  bool Faulted;
  // An MSR the machine lacks faults in the stub (#GP), which recovers:
  // a write is left unanswered, a read's reply ends after its result.
  if (!S.Request(Write ? DEBUG_REQUEST_WRITE_MSR : DEBUG_REQUEST_READ_MSR, P.V, &R, Error,
                 &Faulted)) {
    if (Faulted)
      *Error = "the stub faulted writing MSR " + host::Hex(Index) + " and recovered";
    return false;
  }
  // A nonzero Missing means the read's reply stopped after its result word, which is how the
  // stub's recovery shows up in a read.
  if (R.Missing != 0) {
    *Error = "the stub faulted reading MSR " + host::Hex(Index) + " and recovered";
    return false;
  }
  // A write's reply is its 4-byte result. A read's reply adds the 8-byte value at offset 4.
  if (!Holds(R, Write ? 4 : 12, Error))
    return false;
  if (Write)
    S.Out() << "wrmsr " << host::Hex(Index) << " = " << host::Hex(Value) << ": "
            << ResultText(R.U32(0)) << "\n";
  else
    S.Out() << "rdmsr " << host::Hex(Index) << ": " << host::Hex(R.Value(4, 8), 16) << "\n";
  return true;
}

} // namespace debuglink::commands
