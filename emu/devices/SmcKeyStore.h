// The SMC's keys: what the system management controller holds behind its
// mailbox and its legacy ports, and what a key I/O protocol stand-in reads
// and writes. One store per board; every way into the SMC goes through it,
// so a key written one way reads back the other.
//
//   emu::SmcKeyStore Keys;
//   Keys.Define(emu::SmcKeyName("STDK"), emu::SmcKeyName("ui16"), {1, 0});
//   std::vector<uint8_t> Value;
//   uint8_t Result = Keys.Read(emu::SmcKeyName("STDK"), &Value);   // kSmcSuccess
//   Keys.FailKey(emu::SmcKeyName("zDBG"), emu::kSmcNoSuchKey);      // a fault to inject
//
// Observers see every accepted write (the panic-log sink listens to LGPB,
// LGPD and LGPE this way); a device behind the SMC that serves keys of its
// own (the security coprocessor's boot-policy keys) gates the commands on
// them and hears how each ended; the access log lets tests check what the
// firmware asked for and in which order.
#pragma once
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "SmcKey.h"

namespace emu {

// A key or type name: four characters, the first in the most significant byte.
constexpr uint32_t SmcKeyName(std::string_view Text) {
  uint32_t Name = 0;
  for (size_t I = 0; I < 4; ++I)
    Name = Name << 8 | (uint8_t)(I < Text.size() ? Text[I] : ' ');
  return Name;
}
std::string SmcKeyText(uint32_t Name);

// Result codes of an SMC command (the mailbox's result byte).
constexpr uint8_t kSmcSuccess = 0x00;
constexpr uint8_t kSmcNoSuchKey = 0x84;
constexpr uint8_t kSmcBadArgument = 0x85; // wrong length, or the key is read-only

// Attribute bits of a key.
constexpr uint8_t kSmcAttributeRead = 0x80;
constexpr uint8_t kSmcAttributeWrite = 0x40;

enum class SmcOp { Read, Write, Info };

struct SmcKeyValue {
  uint32_t Type = SmcKeyName("ui8 ");
  uint8_t Attribute = kSmcAttributeRead | kSmcAttributeWrite;
  std::vector<uint8_t> Value; // 1-120 bytes
  bool Writable = true;
};

// One command as the SMC answered it.
struct SmcAccess {
  SmcOp Op;
  uint32_t Name;
  std::vector<uint8_t> Data; // written bytes, or the value read
  uint8_t Result;
};

class SmcKeyStore {
public:
  // Adds or replaces a key. FALSE, leaving the store unchanged, for a
  // value of 0 or more than 120 bytes.
  bool Define(uint32_t Name, uint32_t Type, std::vector<uint8_t> Value, bool Writable = true);
  bool Define(uint32_t Name, SmcKeyValue Key);
  bool Remove(uint32_t Name);
  const SmcKeyValue *Find(uint32_t Name) const;
  bool Has(uint32_t Name) const { return Find(Name) != nullptr; }
  // The value as stored now (empty for a key that does not exist).
  std::vector<uint8_t> Value(uint32_t Name) const;
  // Sets a key's value as the SMC's own side does: no command, no log, no
  // observer. FALSE when the key is missing or Value is not its length.
  bool Store(uint32_t Name, std::vector<uint8_t> Value);

  // The SMC's commands. Each returns the result code and is logged.
  // Read: the whole value. Write: exactly the key's length into a writable
  // key. Info: type, length and attribute.
  uint8_t Read(uint32_t Name, std::vector<uint8_t> *Value);
  uint8_t Write(uint32_t Name, const uint8_t *Data, size_t Size);
  uint8_t Info(uint32_t Name, SmcKeyValue *Out);

  // Fault knobs: every command on Name answers Result (not success) until
  // cleared; a key that does not exist can fail with another code too.
  void FailKey(uint32_t Name, uint8_t Result) { Faults_[Name] = Result; }
  void ClearFault(uint32_t Name) { Faults_.erase(Name); }

  // Called after each accepted write, with the new value.
  using WriteObserver = std::function<void(uint32_t Name, const std::vector<uint8_t> &Value)>;
  void OnWrite(WriteObserver Observer) { Observers_.push_back(std::move(Observer)); }

  // Asked before each command that no fault knob refused, with the bytes of
  // a write: kSmcSuccess lets it go on, any other result refuses it. A gate
  // may change the store first (a value that has become readable).
  using CommandGate =
      std::function<uint8_t(SmcOp Op, uint32_t Name, const std::vector<uint8_t> &Data)>;
  void AddGate(CommandGate Gate) { Gates_.push_back(std::move(Gate)); }
  // Called after every command, refused ones included, with its record.
  using CommandObserver = std::function<void(const SmcAccess &Access)>;
  void OnCommand(CommandObserver Observer) { CommandObservers_.push_back(std::move(Observer)); }

  // The commands answered so far, oldest first; the oldest are dropped
  // beyond the limit (a run that waits long for a debugger retries for ever).
  const std::deque<SmcAccess> &Log() const { return Log_; }
  void ClearLog() { Log_.clear(); }
  void SetLogLimit(size_t Limit) { LogLimit_ = Limit; }

private:
  // The fault knob's or a gate's refusal of a command.
  std::optional<uint8_t> Refusal(SmcOp Op, uint32_t Name, const std::vector<uint8_t> &Data);
  uint8_t Record(SmcOp Op, uint32_t Name, std::vector<uint8_t> Data, uint8_t Result);

  std::map<uint32_t, SmcKeyValue> Keys_;
  std::map<uint32_t, uint8_t> Faults_;
  std::vector<WriteObserver> Observers_;
  std::vector<CommandGate> Gates_;
  std::vector<CommandObserver> CommandObservers_;
  std::deque<SmcAccess> Log_;
  size_t LogLimit_ = 100000;
};

} // namespace emu
