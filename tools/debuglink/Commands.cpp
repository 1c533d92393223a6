// The debuglink client's commands: one for each request of the debug stub
// and one for each text command, each printing its reply decoded.
#include <cstdio>
#include <cstring>
#include <sstream>

#include "tools/common/Hex.h"
#include "tools/common/HostFile.h"
#include "tools/common/Numbers.h"
#include "tools/debuglink/Client.h"

namespace debuglink {

namespace {

using Args = std::vector<std::string>;

// ---- Payloads and printing --------------------------------------------------------

struct Bytes {
  std::vector<uint8_t> V;
  Bytes &Put(uint64_t Value, int Size) {
    for (int I = 0; I < Size; ++I)
      V.push_back((uint8_t)(Value >> (8 * I)));
    return *this;
  }
  Bytes &U8(uint64_t X) { return Put(X, 1); }
  Bytes &U16(uint64_t X) { return Put(X, 2); }
  Bytes &U32(uint64_t X) { return Put(X, 4); }
  Bytes &U64(uint64_t X) { return Put(X, 8); }
  // A UDP port as the stub keeps it: its two bytes in network order.
  Bytes &Port(uint16_t P) { return U8(P >> 8).U8(P & 0xFF); }
};

std::string ResultText(uint32_t Result) {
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

// Numbers as every tool of this tree reads them: addresses and lengths
// may take K, M and G; other values are plain.
bool Number(const std::string &Text, uint64_t Max, uint64_t *V, const char *What,
            std::string *Error, host::NumberKind Kind = host::NumberKind::Plain) {
  std::string Why;
  if (host::ParseNumberIn(Text, Kind, 0, Max, V, &Why))
    return true;
  *Error = std::string(What) + ": " + Why;
  return false;
}

bool AddressArgument(const std::string &Text, uint64_t *V, std::string *Error) {
  return Number(Text, UINT64_MAX, V, "address", Error, host::NumberKind::Size);
}

// Bytes written as hexadecimal pairs ("0a41fa").
bool BytesArgument(const std::string &Text, std::vector<uint8_t> *Out, std::string *Error) {
  if (!host::ParseHexBytes(Text, Out)) {
    *Error = "'" + Text + "' is not hexadecimal byte pairs";
    return false;
  }
  return true;
}

// Sixteen bytes a row: the address, the bytes, and the printable ones.
void Dump(std::ostream &Out, uint64_t Address, const std::vector<uint8_t> &Data) {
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
  if (R.Payload.size() >= Size)
    return true;
  *Error = "malformed reply: " + std::to_string(R.Payload.size()) + " bytes, " +
           std::to_string(Size) + " expected";
  return false;
}

// ---- Register flavours ------------------------------------------------------------------

struct FlavourLayout {
  uint32_t Id;
  int Width; // of each value
  std::vector<const char *> Names;
  size_t ZeroBytes;
};

const std::vector<FlavourLayout> &Flavours() {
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
  if (L.Id == DEBUG_FLAVOUR_X64_EXCEPTION)
    return {4, 4, 8};
  return std::vector<int>(L.Names.size(), L.Width);
}

bool ReadRegisters(Session &S, uint32_t Flavour, Reply *R, std::string *Error) {
  return S.Request(DEBUG_REQUEST_READ_REGISTERS, Bytes().U32(0).U32(Flavour).V, R, Error) &&
         Holds(*R, 4, Error);
}

bool Regs(Session &S, const Args &A, std::string *Error) {
  uint64_t Flavour = DEBUG_FLAVOUR_X64_REGISTERS;
  if (!A.empty() && !Number(A[0], 0xFFFFFFFF, &Flavour, "flavour", Error))
    return false;
  Reply R;
  if (!ReadRegisters(S, (uint32_t)Flavour, &R, Error))
    return false;
  std::ostream &Out = S.Out();
  uint32_t Result = R.U32(0);
  Out << "regs: flavour " << Flavour << ": " << ResultText(Result) << "\n";
  if (Result != DEBUG_RESULT_DONE)
    return true;
  for (const FlavourLayout &L : Flavours()) {
    if (L.Id != Flavour)
      continue;
    std::vector<int> W = Widths(L);
    size_t Size = L.ZeroBytes;
    for (int X : W)
      Size += (size_t)X;
    if (!Holds(R, 4 + Size, Error))
      return false;
    if (L.ZeroBytes != 0) {
      Out << "  " << L.ZeroBytes << " bytes of floating-point state (the stub keeps none)\n";
      return true;
    }
    size_t At = 4;
    for (size_t I = 0; I < L.Names.size(); ++I) {
      char Line[64];
      snprintf(Line, sizeof Line, "  %-6s = %s", L.Names[I],
               host::Hex(R.Value(At, W[I]), 2 * W[I]).c_str());
      Out << Line << ((I % 3 == 2 || I + 1 == L.Names.size()) ? "\n" : "");
      At += (size_t)W[I];
    }
  }
  return true;
}

bool SetReg(Session &S, const Args &A, std::string *Error) {
  const FlavourLayout *X64 = nullptr;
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
  if (R.U32(0) != DEBUG_RESULT_DONE || !Holds(R, 4 + 8 * X64->Names.size(), Error)) {
    if (Error->empty())
      *Error = "registers not read: " + ResultText(R.U32(0));
    return false;
  }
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
  Bytes P;
  P.Port(Port).Port(Port);
  const char Name[] = "debuglink";
  P.V.insert(P.V.end(), Name, Name + sizeof Name); // with its zero
  if (!S.Request(DEBUG_REQUEST_CONNECT, P.V, &R, Error) || !Holds(R, 4, Error))
    return false;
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
  if (!S.Request(DEBUG_REQUEST_HOST_INFO, {}, &R, Error) || !Holds(R, 12, Error))
    return false;
  S.Out() << "hostinfo: " << R.U32(0) << ", processor type " << host::Hex(R.U32(4), 8)
          << (R.U32(4) == DEBUG_HOST_PROCESSOR_X64 ? " (x64 context)" : "") << ", " << R.U32(8)
          << "\n";
  return true;
}

bool Version(Session &S, const Args &, std::string *Error) {
  Reply R;
  if (!S.Request(DEBUG_REQUEST_VERSION, {}, &R, Error) || !Holds(R, 16, Error))
    return false;
  S.Out() << "version: " << R.U32(0) << "." << R.U32(4) << " (" << R.U32(8) << ", " << R.U32(12)
          << ")\n";
  return true;
}

bool Resume(Session &S, const Args &, std::string *Error) {
  Reply R;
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
  S.Out() << "reboot: " << (R.Payload.empty() ? "the board resets" : ResultText(R.U32(0))) << "\n";
  return true;
}

bool Read(Session &S, const Args &A, std::string *Error, uint8_t Code, const char *Name) {
  uint64_t Address, Length;
  if (!AddressArgument(A[0], &Address, Error) ||
      !Number(A[1], 0xFFFFFFFF, &Length, "length", Error, host::NumberKind::Size))
    return false;
  std::vector<uint8_t> Data;
  if (!S.ReadMemory(Code, Address, (uint32_t)Length, &Data, Error))
    return false;
  S.Out() << Name << ": " << Length << " bytes at " << host::Hex(Address) << "\n";
  Dump(S.Out(), Address, Data);
  return true;
}

bool Write(Session &S, const Args &A, std::string *Error, uint8_t Code, const char *Name) {
  uint64_t Address;
  std::vector<uint8_t> Data;
  if (!AddressArgument(A[0], &Address, Error) || !BytesArgument(A[1], &Data, Error))
    return false;
  Bytes P;
  P.U64(Address).U32(Data.size());
  if (Code == DEBUG_REQUEST_WRITE_PHYSICAL)
    P.U16(0);
  P.V.insert(P.V.end(), Data.begin(), Data.end());
  Reply R;
  if (!S.Request(Code, P.V, &R, Error) || !Holds(R, 4, Error))
    return false;
  S.Out() << Name << ": " << Data.size() << " bytes at " << host::Hex(Address) << ": "
          << ResultText(R.U32(0)) << "\n";
  return true;
}

// The debug registers of the interrupted code (x64 flavour 11: DR0-DR3,
// two zeros, DR6, DR7), as the stub will load them when it resumes.
struct DebugRegisters {
  uint64_t Dr[4] = {};
  uint64_t Dr7 = 0;
  // Hardware slot N holds an execution breakpoint at Address, enabled.
  bool Executes(int N, uint64_t Address) const {
    return Dr[N] == Address && (Dr7 >> (2 * N) & 3) != 0 && (Dr7 >> (16 + 4 * N) & 3) == 0;
  }
};

bool ReadDebugRegisters(Session &S, DebugRegisters *D, std::string *Error) {
  Reply R;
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
  D->Dr7 = R.Value(4 + 8 * 7, 8);
  return true;
}

// break ADDRESS: the stub takes the first free hardware slot (DR0-DR3)
// before the software ones (a breakpoint byte in the code), and does not
// say which; the debug registers before and after tell. A hardware
// execution breakpoint is programmed but never stops the virtual board.
bool SetBreakpoint(Session &S, const Args &A, std::string *Error) {
  uint64_t Address;
  if (!AddressArgument(A[0], &Address, Error))
    return false;
  DebugRegisters Before, After;
  Reply R;
  if (!ReadDebugRegisters(S, &Before, Error) ||
      !S.Request(DEBUG_REQUEST_SET_BREAKPOINT, Bytes().U64(Address).V, &R, Error) ||
      !Holds(R, 4, Error))
    return false;
  S.Out() << "break " << host::Hex(Address) << ": " << ResultText(R.U32(0));
  if (R.U32(0) != DEBUG_RESULT_DONE) {
    S.Out() << "\n";
    return true;
  }
  if (!ReadDebugRegisters(S, &After, Error))
    return false;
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
  P.U32(Index).U16(0);
  if (Write)
    P.U64(Value);
  Reply R;
  if (!S.Request(Write ? DEBUG_REQUEST_WRITE_MSR : DEBUG_REQUEST_READ_MSR, P.V, &R, Error) ||
      !Holds(R, Write ? 4 : 12, Error))
    return false;
  if (Write)
    S.Out() << "wrmsr " << host::Hex(Index) << " = " << host::Hex(Value) << ": "
            << ResultText(R.U32(0)) << "\n";
  else
    S.Out() << "rdmsr " << host::Hex(Index) << ": " << host::Hex(R.Value(4, 8), 16) << "\n";
  return true;
}

// ---- Text commands -----------------------------------------------------------------------------

// The answer's "OK!" or "NO!" and its data from byte 3 on.
struct Answer {
  std::vector<uint8_t> A;
  bool Ok() const { return memcmp(A.data(), "OK!", 3) == 0; }
  uint64_t Value(size_t At, size_t Size) const {
    uint64_t V = 0;
    for (size_t I = 0; I < Size && At + I < A.size(); ++I)
      V |= (uint64_t)A[At + I] << (8 * I);
    return V;
  }
};

bool Text(Session &S, const std::string &Word, const std::vector<uint8_t> &Arguments, Answer *Out,
          std::string *Error) {
  if (!S.TextCommand(Word, Arguments, &Out->A, Error))
    return false;
  if (!Out->Ok())
    S.Out() << Word << " NO!\n";
  return true;
}

// SMC keys are four characters, the first in the most significant byte.
bool SmcKey(const std::string &Name, uint32_t *Key, std::string *Error) {
  if (Name.size() != 4) {
    *Error = "an SMC key is four characters, not '" + Name + "'";
    return false;
  }
  *Key = (uint32_t)(uint8_t)Name[0] << 24 | (uint32_t)(uint8_t)Name[1] << 16 |
         (uint32_t)(uint8_t)Name[2] << 8 | (uint8_t)Name[3];
  return true;
}

// The boot log, oldest first (its last BYTES bytes at most), read through
// memory requests from the ring the stub names. Both rings the stub may
// name are followed by their write and read indices (UINT32 each), as the
// diagnostics record and the panic region lay them out: the read index
// says where the oldest byte is.
bool BootLog(Session &S, const Args &A, std::string *Error) {
  uint64_t Want = 64 * 1024;
  if (!A.empty() && !Number(A[0], 0xFFFFFFFF, &Want, "byte count", Error, host::NumberKind::Size))
    return false;
  Answer Ans;
  if (!Text(S, "bootlog!", {}, &Ans, Error))
    return false;
  if (!Ans.Ok())
    return true;
  uint64_t Ring = Ans.Value(3, 8);
  uint64_t Size = Ans.Value(11, 4);
  uint64_t Write = Ans.Value(15, 4);
  S.Out() << "bootlog: ring of " << Size << " bytes at " << host::Hex(Ring) << ", write index "
          << Write << "\n";
  std::vector<uint8_t> Indices;
  if (Size == 0 || Write >= Size) {
    *Error = "malformed answer: write index " + std::to_string(Write) + " in a ring of " +
             std::to_string(Size) + " bytes";
    return false;
  }
  if (!S.ReadMemory(DEBUG_REQUEST_READ_MEMORY, Ring + Size, 8, &Indices, Error))
    return false;
  uint64_t Read = (uint64_t)Indices[4] | (uint64_t)Indices[5] << 8 | (uint64_t)Indices[6] << 16 |
                  (uint64_t)Indices[7] << 24;
  if (Read >= Size)
    Read = 0; // not an index of this ring: from its start
  uint64_t Held = (Write + Size - Read) % Size;
  uint64_t Start = (Write + Size - std::min(Want, Held)) % Size;
  std::vector<uint8_t> Log, Piece;
  if (Start > Write) {
    // The older part, at the ring's end, then the part that wrapped round.
    if (!S.ReadMemory(DEBUG_REQUEST_READ_MEMORY, Ring + Start, (uint32_t)(Size - Start), &Log,
                      Error))
      return false;
    Start = 0;
  }
  if (!S.ReadMemory(DEBUG_REQUEST_READ_MEMORY, Ring + Start, (uint32_t)(Write - Start), &Piece,
                    Error))
    return false;
  Log.insert(Log.end(), Piece.begin(), Piece.end());
  S.Out().write((const char *)Log.data(), (std::streamsize)Log.size());
  if (!Log.empty() && Log.back() != '\n')
    S.Out() << "\n";
  return true;
}

bool SmcKeyInfo(Session &S, const Args &A, std::string *Error) {
  uint32_t Key;
  Answer Ans;
  if (!SmcKey(A[0], &Key, Error) || !Text(S, "smckeyinfo!", Bytes().U32(Key).V, &Ans, Error))
    return false;
  if (Ans.Ok()) {
    uint32_t Type = (uint32_t)Ans.Value(3, 4);
    char Name[5] = {(char)(Type >> 24), (char)(Type >> 16), (char)(Type >> 8), (char)Type, 0};
    S.Out() << "smckeyinfo " << A[0] << ": type '" << Name << "', " << Ans.Value(7, 1)
            << " bytes, attribute " << host::Hex(Ans.Value(8, 1), 2) << "\n";
  }
  return true;
}

bool SmcKeyRead(Session &S, const Args &A, std::string *Error) {
  uint32_t Key;
  Answer Ans;
  if (!SmcKey(A[0], &Key, Error) || !Text(S, "smckeyread!", Bytes().U32(Key).V, &Ans, Error))
    return false;
  if (Ans.Ok()) {
    size_t Length = std::min<size_t>(Ans.Value(3, 1), DEBUG_TEXT_COMMAND_SIZE - 4);
    S.Out() << "smckeyread " << A[0] << ": " << Length
            << " bytes:" << host::HexBytes(Ans.A.data() + 4, Length, " ") << "\n";
  }
  return true;
}

bool Cpuid(Session &S, const Args &A, std::string *Error) {
  uint64_t Leaf;
  Answer Ans;
  if (!Number(A[0], 0xFFFFFFFF, &Leaf, "leaf", Error) ||
      !Text(S, "cpuid!", Bytes().U32(Leaf).V, &Ans, Error))
    return false;
  if (Ans.Ok())
    S.Out() << "cpuid " << host::Hex(Leaf) << ": eax " << host::Hex(Ans.Value(3, 4), 8) << " ebx "
            << host::Hex(Ans.Value(7, 4), 8) << " ecx " << host::Hex(Ans.Value(11, 4), 8) << " edx "
            << host::Hex(Ans.Value(15, 4), 8) << "\n";
  return true;
}

bool StubInfo(Session &S, const Args &A, std::string *Error) {
  std::string Flavour = A.empty() ? "X64" : A[0];
  Answer Ans;
  if (!Text(S, "stubinfo!", std::vector<uint8_t>(Flavour.begin(), Flavour.end()), &Ans, Error))
    return false;
  if (!Ans.Ok())
    return true;
  std::ostream &Out = S.Out();
  if (Flavour == "X64") {
    Out << "stubinfo: context at " << host::Hex(Ans.Value(3, 8)) << "\n  CR0 "
        << host::Hex(Ans.Value(11, 8)) << " CR1 " << host::Hex(Ans.Value(19, 8)) << " CR3 "
        << host::Hex(Ans.Value(27, 8)) << " CR4 " << host::Hex(Ans.Value(35, 8)) << " CR8 "
        << host::Hex(Ans.Value(43, 8)) << "\n  DS " << host::Hex(Ans.Value(51, 2), 4) << " ES "
        << host::Hex(Ans.Value(53, 2), 4) << " SS " << host::Hex(Ans.Value(55, 2), 4) << "\n  IDT "
        << host::Hex(Ans.Value(57, 8)) << "/" << host::Hex(Ans.Value(65, 2), 4) << " GDT "
        << host::Hex(Ans.Value(67, 8)) << "/" << host::Hex(Ans.Value(75, 2), 4) << "\n";
  } else {
    Out << "stubinfo: context at " << host::Hex(Ans.Value(3, 4)) << "\n  CR0 "
        << host::Hex(Ans.Value(7, 4)) << " CR1 " << host::Hex(Ans.Value(11, 4)) << " CR3 "
        << host::Hex(Ans.Value(15, 4)) << " CR4 " << host::Hex(Ans.Value(19, 4)) << "\n  IDT "
        << host::Hex(Ans.Value(23, 4)) << "/" << host::Hex(Ans.Value(27, 2), 4) << " GDT "
        << host::Hex(Ans.Value(29, 4)) << "/" << host::Hex(Ans.Value(33, 2), 4) << "\n";
  }
  return true;
}

// watch TYPE LENGTH ADDRESS: TYPE as the debug registers code it (0
// execution, 1 write, 2 I/O, 3 read or write), LENGTH their length code.
bool Watch(Session &S, const Args &A, std::string *Error, bool Remove) {
  uint64_t Type, Length, Address;
  if (!Number(A[0], 7, &Type, "type", Error) || !Number(A[1], 15, &Length, "length code", Error) ||
      !AddressArgument(A[2], &Address, Error))
    return false;
  uint8_t Flags = (uint8_t)((Remove ? 0x80 : 0) | Type << 4 | Length);
  Answer Ans;
  if (!Text(S, "watchpoint!", Bytes().U8(Flags).U64(Address).V, &Ans, Error))
    return false;
  if (Ans.Ok())
    S.Out() << (Remove ? "unwatch " : "watch ") << host::Hex(Address) << ": OK\n";
  return true;
}

bool RomInfo(Session &S, const Args &, std::string *Error) {
  Answer Ans;
  if (!Text(S, "rominfo!", {}, &Ans, Error))
    return false;
  if (Ans.Ok())
    S.Out() << "rominfo: text at " << host::Hex(Ans.Value(3, 8)) << ", " << Ans.Value(11, 4)
            << " bytes\n";
  return true;
}

bool Ap(Session &S, const Args &A, std::string *Error) {
  uint64_t Processor;
  Answer Ans;
  if (!Number(A[0], 0xFFFFFFFF, &Processor, "processor", Error) ||
      !Text(S, "AP!", Bytes().U32(Processor).V, &Ans, Error))
    return false;
  if (Ans.Ok())
    S.Out() << "ap " << Processor << ": RIP " << host::Hex(Ans.Value(3, 8), 16) << " RBP "
            << host::Hex(Ans.Value(11, 8), 16) << "\n";
  return true;
}

bool Reset(Session &S, const Args &A, std::string *Error) {
  if (A[0].size() != 1) {
    *Error = "reset takes one letter (d, o, p, r or h), not '" + A[0] + "'";
    return false;
  }
  Answer Ans;
  if (!Text(S, "reset!", std::vector<uint8_t>(A[0].begin(), A[0].end()), &Ans, Error))
    return false;
  if (Ans.Ok())
    S.Out() << "reset " << A[0] << ": at the next disconnect\n";
  return true;
}

bool FeatureFlags(Session &S, const Args &A, std::string *Error) {
  Bytes P;
  uint64_t Value = 0;
  if (A.empty()) {
    P.U8('R');
  } else {
    if (!Number(A[0], 0xFFFFFFFF, &Value, "flags", Error))
      return false;
    P.U8('W').U32(Value);
  }
  Answer Ans;
  if (!Text(S, "dff!", P.V, &Ans, Error))
    return false;
  if (Ans.Ok())
    S.Out() << "dff: " << host::Hex(Ans.Value(3, 4), 8) << "\n";
  return true;
}

bool MemOptions(Session &S, const Args &A, std::string *Error) {
  Bytes P;
  if (A.empty()) {
    P.U8('R');
  } else {
    uint64_t B0, B1;
    if (A.size() != 2 || !Number(A[0], 0xFF, &B0, "byte", Error) ||
        !Number(A[1], 0xFF, &B1, "byte", Error)) {
      if (Error->empty())
        *Error = "mem takes no bytes or two";
      return false;
    }
    P.U8('W').U8(B0).U8(B1);
  }
  Answer Ans;
  if (!Text(S, "mem!", P.V, &Ans, Error))
    return false;
  if (Ans.Ok())
    S.Out() << "mem: " << host::Hex(Ans.Value(3, 1), 2) << " " << host::Hex(Ans.Value(4, 1), 2)
            << "\n";
  return true;
}

// ---- The table ---------------------------------------------------------------------------------

struct Command {
  const char *Name;
  size_t MinArgs, MaxArgs;
  const char *Usage;
  bool (*Run)(Session &, const Args &, std::string *);
};

const Command kCommands[] = {
    {"connect", 0, 0, "connect: be the stub's host (replies and notices to this client)", Connect},
    {"disconnect", 0, 0, "disconnect: let go of the stub (it resets when asked to)", Disconnect},
    {"hostinfo", 0, 0, "hostinfo: the processor type", HostInfo},
    {"version", 0, 0, "version: the protocol version", Version},
    {"regs", 0, 1, "regs [FLAVOUR]: the interrupted code's registers (flavour 4: x64)", Regs},
    {"setreg", 2, 2, "setreg NAME VALUE: change one x64 register", SetReg},
    {"resume", 0, 0, "resume: let the interrupted code go on", Resume},
    {"reattach", 1, 1, "reattach PORT: replies to another UDP port", Reattach},
    {"reboot", 0, 0, "reboot: reset the board (development ROM)", Reboot},
    {"read", 2, 2, "read ADDRESS LENGTH: memory (outside the read window: zero)",
     [](Session &S, const Args &A, std::string *E) {
       return Read(S, A, E, DEBUG_REQUEST_READ_MEMORY, "read");
     }},
    {"write", 2, 2, "write ADDRESS HEXBYTES: memory (development ROM)",
     [](Session &S, const Args &A, std::string *E) {
       return Write(S, A, E, DEBUG_REQUEST_WRITE_MEMORY, "write");
     }},
    {"readphys", 2, 2, "readphys ADDRESS LENGTH: physical memory",
     [](Session &S, const Args &A, std::string *E) {
       return Read(S, A, E, DEBUG_REQUEST_READ_PHYSICAL, "readphys");
     }},
    {"writephys", 2, 2, "writephys ADDRESS HEXBYTES: physical memory (development ROM)",
     [](Session &S, const Args &A, std::string *E) {
       return Write(S, A, E, DEBUG_REQUEST_WRITE_PHYSICAL, "writephys");
     }},
    {"break", 1, 1,
     "break ADDRESS: an execution breakpoint, and its slot: hardware (does not stop the "
     "virtual board) or software (development ROM)",
     SetBreakpoint},
    {"unbreak", 1, 1, "unbreak ADDRESS: remove it", RemoveBreakpoint},
    {"versionstring", 0, 0, "versionstring: the firmware's identity text", VersionString},
    {"in", 2, 2, "in PORT WIDTH: read an I/O port (development ROM)",
     [](Session &S, const Args &A, std::string *E) { return PortIo(S, A, E, false); }},
    {"out", 3, 3, "out PORT WIDTH VALUE: write an I/O port (development ROM)",
     [](Session &S, const Args &A, std::string *E) { return PortIo(S, A, E, true); }},
    {"rdmsr", 1, 1, "rdmsr INDEX: read an MSR",
     [](Session &S, const Args &A, std::string *E) { return Msr(S, A, E, false); }},
    {"wrmsr", 2, 2, "wrmsr INDEX VALUE: write an MSR (development ROM)",
     [](Session &S, const Args &A, std::string *E) { return Msr(S, A, E, true); }},
    {"bootlog", 0, 1, "bootlog [BYTES]: the end of the boot log (64 KiB)", BootLog},
    {"smckeyinfo", 1, 1, "smckeyinfo KEY: an SMC key's type, length, attribute", SmcKeyInfo},
    {"smckeyread", 1, 1, "smckeyread KEY: an SMC key's value", SmcKeyRead},
    {"cpuid", 1, 1, "cpuid LEAF: CPUID with EAX and ECX the leaf", Cpuid},
    {"stubinfo", 0, 1, "stubinfo [X64|IA32]: the context's control registers", StubInfo},
    {"watch", 3, 3, "watch TYPE LENGTH ADDRESS: a watchpoint (DR7 codes; development ROM)",
     [](Session &S, const Args &A, std::string *E) { return Watch(S, A, E, false); }},
    {"unwatch", 3, 3, "unwatch TYPE LENGTH ADDRESS: remove it",
     [](Session &S, const Args &A, std::string *E) { return Watch(S, A, E, true); }},
    {"rominfo", 0, 0, "rominfo: where the ROM-info text lies", RomInfo},
    {"ap", 1, 1, "ap PROCESSOR: where a processor was interrupted", Ap},
    {"reset", 1, 1, "reset LETTER: reset at disconnect (d, o, p, r warm; h cold)", Reset},
    {"dff", 0, 1, "dff [FLAGS]: read or write the debug feature flags", FeatureFlags},
    {"mem", 0, 2, "mem [BYTE BYTE]: read or write the memory options", MemOptions},
};

const Command *Find(const std::string &Name) {
  for (const Command &C : kCommands)
    if (Name == C.Name)
      return &C;
  return nullptr;
}

} // namespace

bool Session::Run(const std::vector<std::string> &Words, std::string *Error) {
  Error->clear();
  if (Words.empty())
    return true;
  const Command *C = Find(Words[0]);
  if (C == nullptr) {
    *Error = "unknown command '" + Words[0] + "'";
    return false;
  }
  Args A(Words.begin() + 1, Words.end());
  if (A.size() < C->MinArgs || A.size() > C->MaxArgs) {
    *Error = "usage: " + std::string(C->Usage);
    return false;
  }
  if (C->Run(*this, A, Error))
    return true;
  *Error = Words[0] + ": " + *Error;
  return false;
}

bool ReadScript(const std::string &Path, std::vector<std::vector<std::string>> *Commands,
                std::string *Error) {
  std::vector<uint8_t> Bytes;
  if (!host::ReadInputStream(Path, {"script", kMaxScriptBytes, true}, &Bytes, Error))
    return false;
  std::istringstream In(std::string(Bytes.begin(), Bytes.end()));
  for (std::string Line; std::getline(In, Line);) {
    std::istringstream Words(Line.substr(0, Line.find('#')));
    std::vector<std::string> Command;
    for (std::string W; Words >> W;)
      Command.push_back(W);
    if (!Command.empty())
      Commands->push_back(std::move(Command));
  }
  return true;
}

bool SplitCommands(const std::vector<std::string> &Words,
                   std::vector<std::vector<std::string>> *Commands, std::string *Error) {
  Commands->clear();
  for (size_t I = 0; I < Words.size();) {
    const Command *C = Find(Words[I]);
    if (C == nullptr) {
      *Error = "unknown command '" + Words[I] + "'";
      return false;
    }
    std::vector<std::string> One = {Words[I++]};
    // Its arguments: the words that follow, up to its most, until one
    // names a command.
    while (I < Words.size() && One.size() - 1 < C->MaxArgs && Find(Words[I]) == nullptr)
      One.push_back(Words[I++]);
    Commands->push_back(std::move(One));
  }
  return true;
}

std::string CommandSummary() {
  std::string Text;
  for (const Command &C : kCommands)
    Text += std::string("  ") + C.Usage + "\n";
  return Text;
}

} // namespace debuglink
