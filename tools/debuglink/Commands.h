// The debuglink client's commands, private to the client: one function for
// each request of the debug stub (Requests.cpp) and for each text command
// (TextCommands.cpp), each printing its reply decoded, and what they share.
// Session::Run finds them by name in the table of Commands.cpp.
//
//   bool Regs(Session &S, const Args &A, std::string *Error);  // "regs [FLAVOUR]"
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "tools/common/Numbers.h"
#include "tools/debuglink/Client.h"

namespace debuglink::commands {

// A command's words after its name.
using Args = std::vector<std::string>;

// A request's payload, little-endian as the stub reads it.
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

// Numbers as every tool of this tree reads them: addresses and lengths
// may take K, M and G; other values are plain. FALSE with "WHAT: reason".
bool Number(const std::string &Text, uint64_t Max, uint64_t *V, const char *What,
            std::string *Error, host::NumberKind Kind = host::NumberKind::Plain);
bool AddressArgument(const std::string &Text, uint64_t *V, std::string *Error);

// ---- Requests (Requests.cpp) --------------------------------------------------------------

bool Connect(Session &S, const Args &A, std::string *Error);
bool Disconnect(Session &S, const Args &A, std::string *Error);
bool HostInfo(Session &S, const Args &A, std::string *Error);
bool Version(Session &S, const Args &A, std::string *Error);
bool Regs(Session &S, const Args &A, std::string *Error);
bool SetReg(Session &S, const Args &A, std::string *Error);
bool Resume(Session &S, const Args &A, std::string *Error);
bool Reattach(Session &S, const Args &A, std::string *Error);
bool Reboot(Session &S, const Args &A, std::string *Error);
// Memory or physical memory (Code), the command's Name in what it prints.
bool Read(Session &S, const Args &A, std::string *Error, uint8_t Code, const char *Name);
bool Write(Session &S, const Args &A, std::string *Error, uint8_t Code, const char *Name);
bool SetBreakpoint(Session &S, const Args &A, std::string *Error);
bool RemoveBreakpoint(Session &S, const Args &A, std::string *Error);
bool VersionString(Session &S, const Args &A, std::string *Error);
bool PortIo(Session &S, const Args &A, std::string *Error, bool Write);
bool Msr(Session &S, const Args &A, std::string *Error, bool Write);

// ---- Text commands (TextCommands.cpp) -----------------------------------------------------

bool BootLog(Session &S, const Args &A, std::string *Error);
bool SmcKeyInfo(Session &S, const Args &A, std::string *Error);
bool SmcKeyRead(Session &S, const Args &A, std::string *Error);
bool Cpuid(Session &S, const Args &A, std::string *Error);
bool StubInfo(Session &S, const Args &A, std::string *Error);
bool Watch(Session &S, const Args &A, std::string *Error, bool Remove);
bool RomInfo(Session &S, const Args &A, std::string *Error);
bool Ap(Session &S, const Args &A, std::string *Error);
bool Reset(Session &S, const Args &A, std::string *Error);
bool FeatureFlags(Session &S, const Args &A, std::string *Error);
bool MemOptions(Session &S, const Args &A, std::string *Error);

} // namespace debuglink::commands
