// The SMC's key store: definitions, the three commands, faults, observers
// and the access log.
#include "emu/devices/SmcKeyStore.h"

namespace emu {

// Each byte is taken from the top of Name down, so the most significant byte comes first. Any byte
// outside printable ASCII shows as '?', so a log line never carries a control byte.
std::string SmcKeyText(uint32_t Name) {
  std::string Text(4, ' ');
  for (int I = 0; I < 4; ++I) {
    char C = (char)(Name >> (24 - 8 * I));
    Text[I] = C >= 0x20 && C < 0x7F ? C : '?';
  }
  return Text;
}

bool SmcKeyStore::Define(uint32_t Name, uint32_t Type, std::vector<uint8_t> Value, bool Writable) {
  SmcKeyValue Key;
  Key.Type = Type;
  // Read is always granted; write is added only for a writable key. That gives 0xC0 for a writable
  // key and 0x80 for a read-only one.
  Key.Attribute = (uint8_t)(kSmcAttributeRead | (Writable ? kSmcAttributeWrite : 0));
  Key.Value = std::move(Value);
  Key.Writable = Writable;
  return Define(Name, std::move(Key));
}

bool SmcKeyStore::Define(uint32_t Name, SmcKeyValue Key) {
  // The size is checked before the map is touched, so a refused definition leaves any key of that
  // name as it was. A valid one replaces it whole, type and attribute included.
  if (Key.Value.empty() || Key.Value.size() > SMC_KEY_VALUE_MAX)
    return false;
  Keys_[Name] = std::move(Key);
  return true;
}

bool SmcKeyStore::Remove(uint32_t Name) {
  return Keys_.erase(Name) != 0;
}

const SmcKeyValue *SmcKeyStore::Find(uint32_t Name) const {
  auto It = Keys_.find(Name);
  return It == Keys_.end() ? nullptr : &It->second;
}

std::vector<uint8_t> SmcKeyStore::Value(uint32_t Name) const {
  const SmcKeyValue *Key = Find(Name);
  return Key != nullptr ? Key->Value : std::vector<uint8_t>{};
}

// The length test keeps every key at the length it was defined with.
bool SmcKeyStore::Store(uint32_t Name, std::vector<uint8_t> Value) {
  auto It = Keys_.find(Name);
  if (It == Keys_.end() || It->second.Value.size() != Value.size())
    return false;
  It->second.Value = std::move(Value);
  return true;
}

std::optional<uint8_t> SmcKeyStore::Refusal(SmcOp Op, uint32_t Name,
                                            const std::vector<uint8_t> &Data) {
  // A fault knob wins over the gates. The gates are asked in the order they were added, and the
  // first that refuses ends the search, so later gates never see that command.
  auto It = Faults_.find(Name);
  if (It != Faults_.end())
    return It->second;
  for (const CommandGate &Gate : Gates_) {
    uint8_t Result = Gate(Op, Name, Data);
    if (Result != kSmcSuccess)
      return Result;
  }
  return std::nullopt;
}

// Command observers hear the command even when the log is off (a limit of 0). The loop trims to
// one below the limit before the push, so a limit lowered below the log's size takes effect on the
// next command.
uint8_t SmcKeyStore::Record(SmcOp Op, uint32_t Name, std::vector<uint8_t> Data, uint8_t Result) {
  SmcAccess Access{Op, Name, std::move(Data), Result};
  for (const CommandObserver &Observer : CommandObservers_)
    Observer(Access);
  if (LogLimit_ == 0)
    return Result;
  while (Log_.size() >= LogLimit_)
    Log_.pop_front();
  Log_.push_back(std::move(Access));
  return Result;
}

uint8_t SmcKeyStore::Read(uint32_t Name, std::vector<uint8_t> *Value) {
  // Cleared first, so a refused or unknown read hands back an empty value.
  Value->clear();
  // Refusal is asked before the key is looked up, so a fault on a key that does not exist answers
  // with the fault's code, not kSmcNoSuchKey.
  if (std::optional<uint8_t> Refused = Refusal(SmcOp::Read, Name, {}))
    return Record(SmcOp::Read, Name, {}, *Refused);
  const SmcKeyValue *Key = Find(Name);
  if (Key == nullptr)
    return Record(SmcOp::Read, Name, {}, kSmcNoSuchKey);
  *Value = Key->Value;
  return Record(SmcOp::Read, Name, Key->Value, kSmcSuccess);
}

uint8_t SmcKeyStore::Write(uint32_t Name, const uint8_t *Data, size_t Size) {
  std::vector<uint8_t> Bytes(Data, Data + Size);
  if (std::optional<uint8_t> Refused = Refusal(SmcOp::Write, Name, Bytes))
    return Record(SmcOp::Write, Name, std::move(Bytes), *Refused);
  auto It = Keys_.find(Name);
  if (It == Keys_.end())
    return Record(SmcOp::Write, Name, std::move(Bytes), kSmcNoSuchKey);
  SmcKeyValue &Key = It->second;
  // A read-only key and a wrong length both answer kSmcBadArgument and leave the value untouched;
  // the log still records the bytes that were offered.
  if (!Key.Writable || Size != Key.Value.size())
    return Record(SmcOp::Write, Name, std::move(Bytes), kSmcBadArgument);
  Key.Value = Bytes;
  Record(SmcOp::Write, Name, std::move(Bytes), kSmcSuccess);
  // The observers may change the store (a sink resetting its key): they
  // get a copy of the value as written.
  std::vector<uint8_t> Written = Key.Value;
  for (const WriteObserver &Observer : Observers_)
    Observer(Name, Written);
  return kSmcSuccess;
}

// On any result but success, *Out is left as the caller had it.
uint8_t SmcKeyStore::Info(uint32_t Name, SmcKeyValue *Out) {
  if (std::optional<uint8_t> Refused = Refusal(SmcOp::Info, Name, {}))
    return Record(SmcOp::Info, Name, {}, *Refused);
  const SmcKeyValue *Key = Find(Name);
  if (Key == nullptr)
    return Record(SmcOp::Info, Name, {}, kSmcNoSuchKey);
  *Out = *Key;
  return Record(SmcOp::Info, Name, {}, kSmcSuccess);
}

} // namespace emu
