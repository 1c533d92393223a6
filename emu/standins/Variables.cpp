// The variable services of the runtime table (GetVariable,
// GetNextVariableName, SetVariable, QueryVariableInfo) over an in-memory
// store whose non-volatile part is kept in the board's variable-store file
// (VariableFile.h), written again after every change to it.
//
// After ExitBootServices only runtime-access variables are seen, and only
// non-volatile runtime variables can be changed.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "emu/standins/Internal.h"
#include "tools/common/HostFile.h"

namespace emu::standins {

namespace {

// A name with its terminator fits in a variable's size with at least one
// byte of data: no terminator within this many units means no such name.
constexpr size_t kMaxNameUnits = kMaxVariableSize / sizeof(char16_t);

constexpr uint32_t kAuthenticatedAttributes = EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS |
                                              EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS |
                                              EFI_VARIABLE_ENHANCED_AUTHENTICATED_ACCESS;
constexpr uint32_t kKnownAttributes = kStorableAttributes | EFI_VARIABLE_HARDWARE_ERROR_RECORD |
                                      kAuthenticatedAttributes | EFI_VARIABLE_APPEND_WRITE;

VariablesStandIn &Vars() {
  return StandIns().Variables;
}

bool AtRuntime() {
  return StandIns().Runtime.Protocol.AtRuntime != FALSE;
}

bool Visible(const StoredVariable &V) {
  return !AtRuntime() || (V.Attributes & EFI_VARIABLE_RUNTIME_ACCESS) != 0;
}

// Copies a caller's name, reading at most MaxUnits units of it. FALSE when
// no terminator lies within them.
bool ReadName(const CHAR16 *Name, size_t MaxUnits, std::u16string *Out) {
  for (size_t I = 0; I < MaxUnits; ++I) {
    if (Name[I] == 0) {
      Out->assign(Name, I);
      return true;
    }
  }
  return false;
}

bool SameGuid(const EFI_GUID &A, const EFI_GUID &B) {
  return memcmp(&A, &B, sizeof A) == 0;
}

// Index of the variable, or -1.
ptrdiff_t Find(const std::u16string &Name, const EFI_GUID &Guid) {
  const std::vector<StoredVariable> &Store = Vars().Store;
  for (size_t I = 0; I < Store.size(); ++I) {
    if (Store[I].Name == Name && SameGuid(Store[I].Guid, Guid))
      return (ptrdiff_t)I;
  }
  return -1;
}

uint64_t UsedStorage(bool NonVolatile) {
  uint64_t Used = 0;
  for (const StoredVariable &V : Vars().Store) {
    if (((V.Attributes & EFI_VARIABLE_NON_VOLATILE) != 0) == NonVolatile)
      Used += VariableFootprint(V);
  }
  return Used;
}

uint64_t StorageSize(bool NonVolatile) {
  return NonVolatile ? kNvStorageSize : kVolatileStorageSize;
}

void Report(const std::string &Problem) {
  fprintf(stderr, "dxe-emu: variable store: %s\n", Problem.c_str());
  Vars().Problems.push_back(Problem);
}

// A save that failed: the board's store no longer holds what the firmware
// was told it keeps.
bool SaveFailed(const std::string &Problem) {
  Report(Problem);
  if (Vars().SaveError.empty())
    Vars().SaveError = Problem;
  return false;
}

// Attribute checks shared by SetVariable and QueryVariableInfo, for a
// non-zero set: the bits known, no authentication or hardware-error
// records (this store keeps neither), boot-service access always.
EFI_STATUS CheckAttributes(uint32_t Attributes) {
  if ((Attributes & ~kKnownAttributes) != 0)
    return EFI_INVALID_PARAMETER;
  if ((Attributes & (kAuthenticatedAttributes | EFI_VARIABLE_HARDWARE_ERROR_RECORD)) != 0)
    return EFI_UNSUPPORTED;
  if ((Attributes & EFI_VARIABLE_BOOTSERVICE_ACCESS) == 0)
    return EFI_INVALID_PARAMETER; // runtime access without boot-service access included
  if (AtRuntime() && (Attributes & kStorableAttributes) != kStorableAttributes)
    return EFI_INVALID_PARAMETER;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI VariableGet(const CHAR16 *VariableName, const EFI_GUID *VendorGuid,
                              UINT32 *Attributes, UINTN *DataSize, VOID *Data) {
  if (VariableName == nullptr || VendorGuid == nullptr || DataSize == nullptr)
    return EFI_INVALID_PARAMETER;
  internal::LoadVariableStoreOnce();
  std::u16string Name;
  if (!ReadName(VariableName, kMaxNameUnits, &Name))
    return EFI_NOT_FOUND;
  ptrdiff_t I = Find(Name, *VendorGuid);
  if (I < 0 || !Visible(Vars().Store[I]))
    return EFI_NOT_FOUND;
  const StoredVariable &V = Vars().Store[I];
  if (*DataSize >= V.Data.size() && Data == nullptr)
    return EFI_INVALID_PARAMETER;
  if (Attributes != nullptr)
    *Attributes = V.Attributes;
  if (*DataSize < V.Data.size()) {
    *DataSize = V.Data.size();
    return EFI_BUFFER_TOO_SMALL;
  }
  memcpy(Data, V.Data.data(), V.Data.size());
  *DataSize = V.Data.size();
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI VariableGetNextName(UINTN *VariableNameSize, CHAR16 *VariableName,
                                      EFI_GUID *VendorGuid) {
  if (VariableNameSize == nullptr || VariableName == nullptr || VendorGuid == nullptr)
    return EFI_INVALID_PARAMETER;
  internal::LoadVariableStoreOnce();
  // The name given must end within the buffer the caller says it has.
  size_t Units = *VariableNameSize / sizeof(CHAR16);
  std::u16string Name;
  if (!ReadName(VariableName, Units < kMaxNameUnits ? Units : kMaxNameUnits, &Name))
    return EFI_INVALID_PARAMETER;
  const std::vector<StoredVariable> &Store = Vars().Store;
  size_t Next = 0;
  if (!Name.empty()) {
    ptrdiff_t I = Find(Name, *VendorGuid);
    if (I < 0 || !Visible(Store[I]))
      return EFI_INVALID_PARAMETER; // not a variable: no place to go on from
    Next = (size_t)I + 1;
  }
  while (Next < Store.size() && !Visible(Store[Next]))
    ++Next;
  if (Next == Store.size())
    return EFI_NOT_FOUND;
  const StoredVariable &V = Store[Next];
  UINTN Needed = (V.Name.size() + 1) * sizeof(CHAR16);
  if (*VariableNameSize < Needed) {
    *VariableNameSize = Needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  memcpy(VariableName, V.Name.c_str(), Needed);
  *VendorGuid = V.Guid;
  *VariableNameSize = Needed;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI VariableSet(const CHAR16 *VariableName, const EFI_GUID *VendorGuid,
                              UINT32 Attributes, UINTN DataSize, const VOID *Data) {
  if (VariableName == nullptr || VendorGuid == nullptr)
    return EFI_INVALID_PARAMETER;
  std::u16string Name;
  if (!ReadName(VariableName, kMaxNameUnits, &Name) || Name.empty())
    return EFI_INVALID_PARAMETER;
  if (DataSize != 0 && Data == nullptr)
    return EFI_INVALID_PARAMETER;
  bool Append = (Attributes & EFI_VARIABLE_APPEND_WRITE) != 0;
  uint32_t Kept = Attributes & ~EFI_VARIABLE_APPEND_WRITE; // what the variable carries
  if (Attributes != 0) {
    EFI_STATUS Status = CheckAttributes(Attributes);
    if (Status != EFI_SUCCESS)
      return Status;
  }
  // Name and data together within a variable's size; NameBytes is at most
  // kMaxVariableSize, so the subtraction cannot wrap.
  uint64_t NameBytes = (Name.size() + 1) * sizeof(CHAR16);
  if (DataSize > kMaxVariableSize - NameBytes)
    return EFI_INVALID_PARAMETER;
  internal::LoadVariableStoreOnce();

  std::vector<StoredVariable> &Store = Vars().Store;
  ptrdiff_t I = Find(Name, *VendorGuid);
  if (I >= 0 && !Visible(Store[I]))
    I = -1;
  bool Delete = Attributes == 0 || (DataSize == 0 && !Append);
  if (I < 0 && Delete)
    return EFI_NOT_FOUND;
  if (I >= 0) {
    const StoredVariable &Old = Store[I];
    if (Attributes != 0 && Kept != Old.Attributes)
      return EFI_INVALID_PARAMETER;
    if (AtRuntime() && (Old.Attributes & EFI_VARIABLE_NON_VOLATILE) == 0)
      return EFI_WRITE_PROTECTED; // volatile variables are fixed once the OS runs
  }
  if (Append && DataSize == 0)
    return EFI_SUCCESS; // nothing to add: the variable stays as it is

  StoredVariable New;
  if (!Delete) {
    New.Name = Name;
    New.Guid = *VendorGuid;
    New.Attributes = Kept;
    if (Append && I >= 0) {
      const std::vector<uint8_t> &OldData = Store[I].Data;
      if (DataSize > kMaxVariableSize - NameBytes - OldData.size())
        return EFI_INVALID_PARAMETER;
      New.Data = OldData;
    }
    New.Data.insert(New.Data.end(), (const uint8_t *)Data, (const uint8_t *)Data + DataSize);
    bool NonVolatile = (Kept & EFI_VARIABLE_NON_VOLATILE) != 0;
    uint64_t Freed = I >= 0 ? VariableFootprint(Store[I]) : 0;
    if (UsedStorage(NonVolatile) - Freed + VariableFootprint(New) > StorageSize(NonVolatile))
      return EFI_OUT_OF_RESOURCES;
  }

  bool Persist = (Kept & EFI_VARIABLE_NON_VOLATILE) != 0 ||
                 (I >= 0 && (Store[I].Attributes & EFI_VARIABLE_NON_VOLATILE) != 0);
  std::vector<StoredVariable> Before;
  if (Persist)
    Before = Store;
  if (Delete)
    Store.erase(Store.begin() + I);
  else if (I >= 0)
    Store[I] = std::move(New); // keeps its place in the walk
  else
    Store.push_back(std::move(New));
  if (Persist && !internal::SaveVariableStore()) {
    Store = std::move(Before);
    return EFI_DEVICE_ERROR;
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI VariableQueryInfo(UINT32 Attributes, UINT64 *MaximumVariableStorageSize,
                                    UINT64 *RemainingVariableStorageSize,
                                    UINT64 *MaximumVariableSize) {
  if (MaximumVariableStorageSize == nullptr || RemainingVariableStorageSize == nullptr ||
      MaximumVariableSize == nullptr || Attributes == 0 ||
      (Attributes & EFI_VARIABLE_APPEND_WRITE) != 0)
    return EFI_INVALID_PARAMETER;
  EFI_STATUS Status = CheckAttributes(Attributes);
  if (Status != EFI_SUCCESS)
    return Status;
  internal::LoadVariableStoreOnce();
  bool NonVolatile = (Attributes & EFI_VARIABLE_NON_VOLATILE) != 0;
  *MaximumVariableStorageSize = StorageSize(NonVolatile);
  *RemainingVariableStorageSize = StorageSize(NonVolatile) - UsedStorage(NonVolatile);
  *MaximumVariableSize = kMaxVariableSize;
  return EFI_SUCCESS;
}

bool ReadWholeFile(const std::string &Path, std::vector<uint8_t> *Out, std::string *Error) {
  FILE *F = fopen(Path.c_str(), "rb");
  if (F == nullptr) {
    *Error = errno == ENOENT ? "" : std::string("cannot open: ") + strerror(errno);
    return false;
  }
  constexpr size_t kLargest = kVariableFileMaxBytes;
  Out->resize(kLargest + 1);
  size_t Got = fread(Out->data(), 1, Out->size(), F);
  bool Failed = ferror(F) != 0;
  fclose(F);
  if (Failed) {
    *Error = "read error";
    return false;
  }
  if (Got > kLargest) {
    *Error = "larger than any variable store";
    return false;
  }
  Out->resize(Got);
  return true;
}

} // namespace

namespace internal {

void LoadVariableStoreOnce() {
  VariablesStandIn &V = Vars();
  if (V.Loaded)
    return;
  V.Loaded = true;
  V.Store.clear();
  V.MonotonicHigh = 0;
  V.MoveAsideBeforeSave = false;
  if (V.Path.empty())
    return;
  std::vector<uint8_t> Bytes;
  std::string Error;
  if (!ReadWholeFile(V.Path, &Bytes, &Error)) {
    if (!Error.empty()) { // else: no file yet, a first boot
      Report(V.Path + " ignored: " + Error);
      V.MoveAsideBeforeSave = true;
    }
    return;
  }
  VariableFileContents C;
  if (!ParseVariableFile(Bytes.data(), Bytes.size(), &C, &Error)) {
    Report(V.Path + " ignored: " + Error);
    V.MoveAsideBeforeSave = true;
    return;
  }
  V.Store = std::move(C.Variables);
  V.MonotonicHigh = C.MonotonicHigh;
}

bool SaveVariableStore() {
  VariablesStandIn &V = Vars();
  if (V.Path.empty())
    return true;
  VariableFileContents C;
  for (const StoredVariable &S : V.Store) {
    if (S.Attributes & EFI_VARIABLE_NON_VOLATILE)
      C.Variables.push_back(S);
  }
  C.MonotonicHigh = V.MonotonicHigh;
  std::vector<uint8_t> Bytes = SerializeVariableFile(C);
  // A store reached through a symbolic link is the link's target: that
  // file is kept aside and replaced, and the link stays a link.
  std::string Why;
  if (V.MoveAsideBeforeSave) {
    std::string Target;
    if (!host::ResolveOutputPath(V.Path, "variable store", &Target, &Why))
      return SaveFailed(Why);
    // A file that was not ours is kept beside the new one, not overwritten.
    std::string Aside = Target + ".corrupt";
    if (rename(Target.c_str(), Aside.c_str()) != 0 && errno != ENOENT)
      return SaveFailed("cannot move " + Target + " aside: " + strerror(errno));
    V.MoveAsideBeforeSave = false;
  }
  // Written whole beside the store, then renamed over it: a run that ends
  // half-way leaves the previous file.
  if (!host::ReplaceOutputFile(V.Path, "variable store", Bytes, &Why))
    return SaveFailed(Why);
  ++V.Saves;
  return true;
}

} // namespace internal

void ConfigureVariableStore(const std::string &Path) {
  VariablesStandIn &V = Vars();
  V.Path = Path;
  V.Loaded = false;
  V.SaveError.clear();
  internal::LoadVariableStoreOnce();
}

void StartVariableServices(EFI_RUNTIME_SERVICES *Rt) {
  internal::LoadVariableStoreOnce();
  Rt->GetVariable = VariableGet;
  Rt->GetNextVariableName = VariableGetNextName;
  Rt->SetVariable = VariableSet;
  Rt->QueryVariableInfo = VariableQueryInfo;
}

} // namespace emu::standins
