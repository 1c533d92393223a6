// The debuglink client's text commands: one command for each text command
// of the debug stub (boot log, SMC keys, CPUID, the stub's context,
// watchpoints, ROM-info, processors, resets, feature flags and memory
// options), each printing the stub's answer decoded.
#include <cstring>

#include "tools/common/Hex.h"
#include "tools/debuglink/Commands.h"

namespace debuglink::commands {

namespace {

// The answer's "OK!" or "NO!" and its data from byte 3 on.
struct Answer {
  std::vector<uint8_t> A;
  bool Ok() const { return memcmp(A.data(), "OK!", 3) == 0; }
  // Reads Size bytes little-endian from At; bytes past the answer's end count as zero, so a short
  // answer gives a smaller value instead of a read past the vector. Example: bytes 34 12 at At
  // with Size 2 give 0x1234.
  uint64_t Value(size_t At, size_t Size) const {
    uint64_t V = 0;
    for (size_t I = 0; I < Size && At + I < A.size(); ++I)
      V |= (uint64_t)A[At + I] << (8 * I);
    return V;
  }
};

// Returns false only when the exchange itself fails, with Error set by the session. A "NO!" answer
// is printed here but still returns true, so each caller checks Ok() before decoding any value.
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
  // Checked before anything is sent: "TOOLONG" fails here and no request goes out.
  if (Name.size() != 4) {
    *Error = "an SMC key is four characters, not '" + Name + "'";
    return false;
  }
  *Key = (uint32_t)(uint8_t)Name[0] << 24 | (uint32_t)(uint8_t)Name[1] << 16 |
         (uint32_t)(uint8_t)Name[2] << 8 | (uint8_t)Name[3];
  return true;
}

} // namespace

// The boot log, oldest first (its last BYTES bytes at most), read through
// memory requests from the ring the stub names. Both rings the stub may
// name are followed by their write and read indices (UINT32 each), as the
// diagnostics record and the panic region lay them out: the read index
// says where the oldest byte is.
bool BootLog(Session &S, const Args &A, std::string *Error) {
  // By default up to 64 KiB of the newest bytes are read; an argument replaces this, capped at
  // 0xFFFFFFFF.
  uint64_t Want = 64 * 1024;
  if (!A.empty() && !Number(A[0], 0xFFFFFFFF, &Want, "byte count", Error, host::NumberKind::Size))
    return false;
  Answer Ans;
  if (!Text(S, "bootlog!", {}, &Ans, Error))
    return false;
  // A refused bootlog! has already been reported by Text, so there is nothing to read, and the
  // command still succeeds.
  if (!Ans.Ok())
    return true;
  // The answer holds the ring's address (8 bytes at 3), its size (4 bytes at 11) and its write
  // index (4 bytes at 15).
  uint64_t Ring = Ans.Value(3, 8);
  uint64_t Size = Ans.Value(11, 4);
  uint64_t Write = Ans.Value(15, 4);
  S.Out() << "bootlog: ring of " << Size << " bytes at " << host::Hex(Ring) << ", write index "
          << Write << "\n";
  std::vector<uint8_t> Indices;
  // This check comes before any memory read because a zero size would make the modulo below divide
  // by zero.
  if (Size == 0 || Write >= Size) {
    *Error = "malformed answer: write index " + std::to_string(Write) + " in a ring of " +
             std::to_string(Size) + " bytes";
    return false;
  }
  // These are the 8 bytes right after the ring: the write index, then the read index. Only the
  // read index (bytes 4-7) is used.
  if (!S.ReadMemory(DEBUG_REQUEST_READ_MEMORY, Ring + Size, 8, &Indices, Error))
    return false;
  uint64_t Read = (uint64_t)Indices[4] | (uint64_t)Indices[5] << 8 | (uint64_t)Indices[6] << 16 |
                  (uint64_t)Indices[7] << 24;
  if (Read >= Size)
    Read = 0; // not an index of this ring: from its start
  // This counts the bytes held going forward from Read to Write, with wrap. Example: Size 16,
  // Write 4, Read 10 gives (4+16-10)%16 = 10. When Read equals Write the count is 0, and the
  // output is empty.
  uint64_t Held = (Write + Size - Read) % Size;
  // Start steps back from Write by the smaller of the bytes wanted and the bytes held. With Want
  // 3: (4+16-3)%16 = 1, which leads to a single read of 3 bytes. With the default, Start is 10.
  uint64_t Start = (Write + Size - std::min(Want, Held)) % Size;
  std::vector<uint8_t> Log, Piece;
  // A Start past Write means the wanted bytes wrap round. Example: Start 10 reads 6 bytes at
  // 0x100A, then 4 bytes at 0x1000, giving "abcdefghij".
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
  // The output is ended with a newline, so whatever is printed next starts on its own line.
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
    // The type is a four-character code packed like an SMC key, most significant byte first. It is
    // unpacked in that order into a NUL-terminated string.
    uint32_t Type = (uint32_t)Ans.Value(3, 4);
    char Name[5] = {(char)(Type >> 24), (char)(Type >> 16), (char)(Type >> 8), (char)Type, 0};
    // The answer gives the value's size in byte 7 and its attribute in byte 8.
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
    // Byte 3 gives the value's length and the value starts at byte 4. Capping the length at
    // DEBUG_TEXT_COMMAND_SIZE - 4 keeps the printing within that size.
    size_t Length = std::min<size_t>(Ans.Value(3, 1), DEBUG_TEXT_COMMAND_SIZE - 4);
    S.Out() << "smckeyread " << A[0] << ": " << Length
            << " bytes:" << host::HexBytes(Ans.A.data() + 4, Length, " ") << "\n";
  }
  return true;
}

bool Cpuid(Session &S, const Args &A, std::string *Error) {
  uint64_t Leaf;
  Answer Ans;
  // The leaf is limited to 32 bits. EAX to EDX come back as 4-byte words at 3, 7, 11 and 15.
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
  // The flavour defaults to "X64". It is sent as the argument bytes with no terminator, and it
  // also picks the decoding below.
  std::string Flavour = A.empty() ? "X64" : A[0];
  Answer Ans;
  if (!Text(S, "stubinfo!", std::vector<uint8_t>(Flavour.begin(), Flavour.end()), &Ans, Error))
    return false;
  if (!Ans.Ok())
    return true;
  std::ostream &Out = S.Out();
  // The X64 layout uses 8-byte addresses and control registers, 2-byte selectors, and each table
  // as an 8-byte base then a 2-byte limit. Any other flavour is decoded with 4-byte fields and no
  // selectors or CR8.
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
  // The type must fit 3 bits and the length code 4 bits, because both are packed into one flags
  // byte.
  if (!Number(A[0], 7, &Type, "type", Error) || !Number(A[1], 15, &Length, "length code", Error) ||
      !AddressArgument(A[2], &Address, Error))
    return false;
  // Bit 7 is set for removal, the type goes in bits 4-6 and the length code in bits 0-3. Example:
  // type 1 with length code 3 gives 0x13 for watch and 0x93 for unwatch.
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
  // Only the argument's length is checked here. Which letters are accepted is left to the stub,
  // whose refusal prints as "reset! NO!".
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
  // 'R' alone reads the flags, and 'W' followed by a 32-bit value writes them. Either way the
  // answer's 4-byte word at 3 is printed.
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
    // Only no arguments or exactly two bytes are accepted. The count message is used only when
    // Number left no message, as when the count is wrong.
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
  // The two option bytes come back at 3 and 4.
  if (Ans.Ok())
    S.Out() << "mem: " << host::Hex(Ans.Value(3, 1), 2) << " " << host::Hex(Ans.Value(4, 1), 2)
            << "\n";
  return true;
}

} // namespace debuglink::commands
