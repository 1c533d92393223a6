// The ACPI-table stand-in: the RSDP, the root tables and
// EFI_ACPI_TABLE_PROTOCOL over the core's page allocator.
#include "emu/standins/AcpiTables.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>

#include "Nhlt.h"
#include "emu/machine/HostFile.h"
#include "tools/common/Text.h"
#include "emu/standins/Internal.h"
#include "uefi/Guids.h"

namespace emu::standins {

namespace {

// This is passed as the highest address AllocateMaxAddress may return. Every table copy and root
// therefore lies below 4 GiB, where a 32-bit RSDT entry can reach it.
constexpr EFI_PHYSICAL_ADDRESS kBelow4GiB = 0xFFFFFFFF;
constexpr uint8_t kOemId[6] = {'K', 'O', 'R', 'V', 'A', ' '};
constexpr uint64_t kOemTableId = SIGNATURE_64('V', 'B', '-', '3', '0', '0', ' ', ' ');
constexpr uint32_t kCreatorId = SIGNATURE_32('E', 'M', 'U', ' ');
constexpr uint8_t kRsdtRevision = 1;
constexpr uint8_t kXsdtRevision = 1;
// This is the standard 36-byte description header that starts every table. The root tables'
// entries begin right after it.
constexpr size_t kHeaderSize = sizeof(EFI_ACPI_DESCRIPTION_HEADER);

EFI_BOOT_SERVICES *Bs() {
  return StandIns().BootServices;
}

// The signature is copied out byte by byte because a caller's buffer need not be aligned for a
// 32-bit read.
uint32_t SignatureOf(const void *Table) {
  uint32_t Signature;
  std::memcpy(&Signature, Table, sizeof Signature);
  return Signature;
}

// The signature's first character is in its low byte. Printable bytes stand as they are and others
// become two hex digits: a 0x00 byte shows as "00".
std::string SignatureText(uint32_t Signature) {
  std::string Text;
  for (int I = 0; I < 4; ++I) {
    char C = (char)(Signature >> (8 * I));
    if (C >= 0x21 && C <= 0x7E) {
      Text += C;
    } else {
      char Hex[8];
      snprintf(Hex, sizeof Hex, "%02X", (uint8_t)C);
      Text += Hex;
    }
  }
  return Text;
}

// Pages are rounded up from Size: 5000 bytes take EFI_SIZE_TO_PAGES(5000) = 2 pages. Only Size
// bytes are cleared, and the result is nullptr when the allocator fails.
void *AllocateBelow4GiB(size_t Size) {
  EFI_PHYSICAL_ADDRESS Address = kBelow4GiB;
  if (Bs()->AllocatePages(AllocateMaxAddress, EfiACPIReclaimMemory, EFI_SIZE_TO_PAGES(Size),
                          &Address) != EFI_SUCCESS)
    return nullptr;
  std::memset((void *)(uintptr_t)Address, 0, Size);
  return (void *)(uintptr_t)Address;
}

// Size must be the one given at allocation so the same page count is returned.
void Free(const void *Memory, size_t Size) {
  Bs()->FreePages((EFI_PHYSICAL_ADDRESS)(uintptr_t)Memory, EFI_SIZE_TO_PAGES(Size));
}

// The checksum byte is left out of the sum, so whatever value it held before does not affect the
// result.
void SetChecksum(EFI_ACPI_DESCRIPTION_HEADER *Table) {
  Table->Checksum = AcpiChecksum((const uint8_t *)Table, Table->Length,
                                 OFFSET_OF(EFI_ACPI_DESCRIPTION_HEADER, Checksum));
}

// Each root takes one page of its own. It starts with no entries, and RelinkRoots fills entries
// into the rest of that page.
EFI_ACPI_DESCRIPTION_HEADER *MakeRoot(uint32_t Signature, uint8_t Revision) {
  auto *Root = (EFI_ACPI_DESCRIPTION_HEADER *)AllocateBelow4GiB(EFI_PAGE_SIZE);
  if (Root == nullptr)
    return nullptr;
  Root->Signature = Signature;
  Root->Length = kHeaderSize;
  Root->Revision = Revision;
  std::memcpy(Root->OemId, kOemId, sizeof kOemId);
  Root->OemTableId = kOemTableId;
  Root->OemRevision = 1;
  Root->CreatorId = kCreatorId;
  Root->CreatorRevision = 1;
  SetChecksum(Root);
  return Root;
}

// The root tables list the installed tables in order, each change summed again.
void RelinkRoots(AcpiTablesState &S) {
  // All entries are rewritten in table order on every change. After an uninstall, Length shrinks,
  // so a stale entry past it is no longer counted.
  if (S.Xsdt != nullptr) {
    uint8_t *Entries = (uint8_t *)S.Xsdt + kHeaderSize;
    for (size_t I = 0; I < S.Tables.size(); ++I)
      std::memcpy(Entries + EFI_ACPI_XSDT_ENTRY_SIZE * I, &S.Tables[I].Address,
                  EFI_ACPI_XSDT_ENTRY_SIZE);
    S.Xsdt->Length = (uint32_t)(kHeaderSize + EFI_ACPI_XSDT_ENTRY_SIZE * S.Tables.size());
    SetChecksum(S.Xsdt);
  }
  if (S.Rsdt != nullptr) {
    uint8_t *Entries = (uint8_t *)S.Rsdt + kHeaderSize;
    for (size_t I = 0; I < S.Tables.size(); ++I) {
      // RSDT entries are 32 bits wide. Copies are allocated below 4 GiB, so cutting the address to
      // 32 bits keeps it whole.
      uint32_t Address = (uint32_t)S.Tables[I].Address;
      std::memcpy(Entries + EFI_ACPI_RSDT_ENTRY_SIZE * I, &Address, EFI_ACPI_RSDT_ENTRY_SIZE);
    }
    S.Rsdt->Length = (uint32_t)(kHeaderSize + EFI_ACPI_RSDT_ENTRY_SIZE * S.Tables.size());
    SetChecksum(S.Rsdt);
  }
}

EFI_STATUS AddTable(AcpiTablesState &S, const void *Buffer, UINTN Size, bool FromBoard,
                    UINTN *Key) {
  // The header's length is what every reader of the copy believes.
  if (Buffer == nullptr || Key == nullptr || Size < kHeaderSize ||
      ((const EFI_ACPI_DESCRIPTION_HEADER *)Buffer)->Length != Size)
    return EFI_INVALID_PARAMETER;
  if (S.Tables.size() >= kMaxAcpiTables)
    return EFI_OUT_OF_RESOURCES;
  auto *Copy = (EFI_ACPI_DESCRIPTION_HEADER *)AllocateBelow4GiB(Size);
  if (Copy == nullptr)
    return EFI_OUT_OF_RESOURCES;
  std::memcpy(Copy, Buffer, Size);
  // The copy's checksum is computed again, so a caller's wrong checksum is corrected rather than
  // refused.
  SetChecksum(Copy);
  *Key = S.NextKey++;
  S.Tables.push_back(
      {*Key, (EFI_PHYSICAL_ADDRESS)(uintptr_t)Copy, (uint32_t)Size, Copy->Signature, FromBoard});
  RelinkRoots(S);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI InstallAcpiTable(EFI_ACPI_TABLE_PROTOCOL *This, VOID *Buffer, UINTN Size,
                                   UINTN *Key) {
  AcpiTablesState &S = AcpiTables();
  EFI_STATUS Status =
      This != &S.Protocol ? EFI_INVALID_PARAMETER : AddTable(S, Buffer, Size, false, Key);
  // Every call is logged, rejected ones included. The signature is read only when the buffer is
  // non-null and at least four bytes long; otherwise 0 is logged.
  S.Calls.push_back({true, Buffer != nullptr && Size >= 4 ? SignatureOf(Buffer) : 0, Size, Status});
  return Status;
}

EFI_STATUS EFIAPI UninstallAcpiTable(EFI_ACPI_TABLE_PROTOCOL *This, UINTN Key) {
  AcpiTablesState &S = AcpiTables();
  EFI_STATUS Status = This != &S.Protocol ? EFI_INVALID_PARAMETER : EFI_NOT_FOUND;
  uint32_t Signature = 0;
  // The loop breaks right after erase, because the iterator is no longer valid once its element is
  // gone.
  for (auto It = S.Tables.begin(); Status == EFI_NOT_FOUND && It != S.Tables.end(); ++It) {
    if (It->Key != Key)
      continue;
    Signature = It->Signature;
    Free((const void *)(uintptr_t)It->Address, It->Length);
    S.Tables.erase(It);
    RelinkRoots(S);
    Status = EFI_SUCCESS;
    break;
  }
  // For an uninstall, the key goes in the record's size field, and the signature stays 0 when no
  // table matched.
  S.Calls.push_back({false, Signature, Key, Status});
  return Status;
}

EFI_STATUS Publish(AcpiTablesState &S) {
  // With no root form, no RSDP is published. Board tables are still copied later, but RelinkRoots
  // finds no root to list them in.
  if (S.Root == AcpiRootForm::None)
    return EFI_SUCCESS;
  S.Rsdp = (EFI_ACPI_ROOT_SYSTEM_DESCRIPTION_POINTER *)AllocateBelow4GiB(
      sizeof(EFI_ACPI_ROOT_SYSTEM_DESCRIPTION_POINTER));
  // XsdtOnly leaves Rsdt null, so RsdtAddress is written as 0. RsdtOnly leaves Xsdt null, so
  // XsdtAddress is 0.
  if (S.Root != AcpiRootForm::RsdtOnly)
    S.Xsdt = MakeRoot(EFI_ACPI_XSDT_SIGNATURE, kXsdtRevision);
  if (S.Root != AcpiRootForm::XsdtOnly)
    S.Rsdt = MakeRoot(EFI_ACPI_RSDT_SIGNATURE, kRsdtRevision);
  if (S.Rsdp == nullptr || (S.Root != AcpiRootForm::RsdtOnly && S.Xsdt == nullptr) ||
      (S.Root != AcpiRootForm::XsdtOnly && S.Rsdt == nullptr))
    return EFI_OUT_OF_RESOURCES;
  EFI_ACPI_ROOT_SYSTEM_DESCRIPTION_POINTER &P = *S.Rsdp;
  P.Signature = EFI_ACPI_RSDP_SIGNATURE;
  std::memcpy(P.OemId, kOemId, sizeof kOemId);
  P.Revision = EFI_ACPI_RSDP_REVISION_2;
  P.RsdtAddress = (uint32_t)(uintptr_t)S.Rsdt;
  P.Length = sizeof P;
  P.XsdtAddress = (uint64_t)(uintptr_t)S.Xsdt;
  // The first checksum covers only the revision-1 part of the structure, and the extended one
  // covers all of it. The extended sum includes the Checksum byte, so it must be computed after
  // it.
  P.Checksum = AcpiChecksum((const uint8_t *)&P, EFI_ACPI_RSDP_REVISION_1_SIZE,
                            OFFSET_OF(EFI_ACPI_ROOT_SYSTEM_DESCRIPTION_POINTER, Checksum));
  P.ExtendedChecksum =
      AcpiChecksum((const uint8_t *)&P, sizeof P,
                   OFFSET_OF(EFI_ACPI_ROOT_SYSTEM_DESCRIPTION_POINTER, ExtendedChecksum));
  return Bs()->InstallConfigurationTable(&gEfiAcpi20TableGuid, S.Rsdp);
}

// A table is at most 4 GiB by its length field; a board's tables are small.
constexpr uint64_t kAcpiTableMaxBytes = 1 << 20;

// The header's Length field must equal the file's size. For example, a 40-byte file whose header
// says 36 is refused with both numbers in the message.
bool ReadTableFile(const std::string &Path, std::vector<uint8_t> *Out, std::string *Why) {
  static const InputFileRule kRule = {"ACPI table", kAcpiTableMaxBytes, false};
  if (!ReadInputFile(Path, kRule, Out, Why))
    return false;
  uint32_t Length = 0;
  if (Out->size() >= kHeaderSize)
    std::memcpy(&Length, Out->data() + OFFSET_OF(EFI_ACPI_DESCRIPTION_HEADER, Length), 4);
  if (Out->size() < kHeaderSize || Length != Out->size()) {
    *Why = "ACPI table '" + host::Printable(Path) + "' is " + std::to_string(Out->size()) +
           " bytes, but its header says " + std::to_string(Length);
    return false;
  }
  return true;
}

} // namespace

// The returned byte makes the Size bytes sum to zero when it is stored at At. Passing At >= Size
// skips nothing: a table whose checksum is correct then yields 0. As an example, bytes summing to
// 0x37 give 0xC9.
uint8_t AcpiChecksum(const uint8_t *Bytes, size_t Size, size_t At) {
  uint8_t Sum = 0;
  for (size_t I = 0; I < Size; ++I)
    if (I != At)
      Sum = (uint8_t)(Sum + Bytes[I]);
  return (uint8_t)(0 - Sum);
}

AcpiTablesState &AcpiTables() {
  // Never destroyed: a run that ends by EndRun or exit may be inside a member.
  static AcpiTablesState *State = [] {
    auto *S = new AcpiTablesState;
    S->Protocol = {InstallAcpiTable, UninstallAcpiTable};
    return S;
  }();
  return *State;
}

void ConfigureAcpiTables(AcpiRootForm Root, bool InstallProtocol,
                         std::vector<std::vector<uint8_t>> BoardTables) {
  AcpiTablesState &S = AcpiTables();
  S.Root = Root;
  S.InstallProtocol = InstallProtocol;
  S.BoardTables = std::move(BoardTables);
}

// The first file that cannot be read stops the loop with its origin in the message, and then
// nothing is configured.
bool ConfigureAcpiTables(const Board &B, std::string *Error) {
  std::vector<std::vector<uint8_t>> Tables;
  for (size_t I = 0; I < B.AcpiTables.size(); ++I) {
    Tables.emplace_back();
    std::string Why;
    if (!ReadTableFile(B.AcpiTables[I], &Tables.back(), &Why)) {
      *Error = B.OriginOf(kKeyAcpiTable, I) + ": " + Why;
      return false;
    }
  }
  ConfigureAcpiTables(B.AcpiRoot, B.AcpiTableProtocol, std::move(Tables));
  return true;
}

EFI_STATUS EFIAPI InstallAcpiTableStandIn(EFI_HANDLE, EFI_SYSTEM_TABLE *SystemTable) {
  EFI_STATUS Status = internal::BindSystemTable(SystemTable, false);
  if (Status != EFI_SUCCESS)
    return Status;
  AcpiTablesState &S = AcpiTables();
  if (S.Installed)
    return EFI_ALREADY_STARTED;
  // Installed is set before publishing. A run that fails partway therefore still refuses a second
  // entry and is still described.
  S.Installed = true;
  if ((Status = Publish(S)) != EFI_SUCCESS)
    return Status;
  // Board tables are added in board order, after the roots exist, and are marked as from the
  // board.
  for (const std::vector<uint8_t> &Table : S.BoardTables) {
    UINTN Key;
    if ((Status = AddTable(S, Table.data(), Table.size(), true, &Key)) != EFI_SUCCESS)
      return Status;
  }
  if (!S.InstallProtocol)
    return EFI_SUCCESS;
  return internal::InstallOnNewHandle(&S.Handle, &gEfiAcpiTableProtocolGuid, &S.Protocol);
}

// The first table with that signature in install order wins.
const AcpiTableRecord *FindAcpiTable(uint32_t Signature) {
  for (const AcpiTableRecord &T : AcpiTables().Tables)
    if (T.Signature == Signature)
      return &T;
  return nullptr;
}

namespace {

// What the dump's files are called in its messages.
constexpr char kTableFile[] = "ACPI table";

} // namespace

bool CheckAcpiTableFile(const std::string &Path, std::string *Error) {
  std::string Why;
  if (host::CheckOutputFile(Path, host::OutputWrite::Replaced, &Why))
    return true;
  *Error = host::CannotWrite(kTableFile, Path, Why);
  return false;
}

bool DumpAcpiTables(const std::string &Dir, std::string *Error) {
  // A folder that already exists is used as it is.
  if (mkdir(Dir.c_str(), 0777) != 0 && errno != EEXIST) {
    *Error = "cannot make " + Dir + ": " + strerror(errno);
    return false;
  }
  const AcpiTablesState &S = AcpiTables();
  std::map<std::string, int> Seen;
  auto Write = [&](uint32_t Signature, const void *Bytes, size_t Size) {
    std::string Name = SignatureText(Signature);
    // Repeated signatures are numbered from the second one on: two SSDTs give SSDT.dat and
    // SSDT2.dat.
    int N = ++Seen[Name];
    std::string Path = Dir + "/" + Name + (N > 1 ? std::to_string(N) : "") + ".dat";
    // Written whole beside the old file and renamed over it: a failed
    // write leaves the old one, and a link in the folder stays a link.
    const uint8_t *Table = (const uint8_t *)Bytes;
    return host::ReplaceOutputFile(Path, kTableFile, std::vector<uint8_t>(Table, Table + Size),
                                   Error);
  };
  // The RSDP is written first, then the XSDT and RSDT, then the tables in install order. The first
  // write that fails stops the dump.
  if (S.Rsdp != nullptr && !Write(SIGNATURE_32('R', 'S', 'D', 'P'), S.Rsdp, sizeof *S.Rsdp))
    return false;
  for (const EFI_ACPI_DESCRIPTION_HEADER *Root : {S.Xsdt, S.Rsdt})
    if (Root != nullptr && !Write(Root->Signature, Root, Root->Length))
      return false;
  for (const AcpiTableRecord &T : S.Tables)
    if (!Write(T.Signature, (const void *)(uintptr_t)T.Address, T.Length))
      return false;
  return true;
}

std::vector<std::string> DescribeAcpiTables() {
  const AcpiTablesState &S = AcpiTables();
  std::vector<std::string> Lines;
  if (!S.Installed)
    return Lines;
  char Line[160];
  if (S.Rsdp == nullptr) {
    Lines.push_back("ACPI: no RSDP published");
  } else {
    const char *Form = S.Xsdt != nullptr && S.Rsdt != nullptr ? "XSDT and RSDT"
                       : S.Xsdt != nullptr                    ? "XSDT only"
                                                              : "RSDT only";
    snprintf(Line, sizeof Line, "ACPI: RSDP at %#llx, %s, %zu table(s)%s",
             (unsigned long long)(uintptr_t)S.Rsdp, Form, S.Tables.size(),
             S.InstallProtocol ? "" : ", no ACPI table protocol");
    Lines.push_back(Line);
  }
  for (const AcpiTableRecord &T : S.Tables) {
    const uint8_t *Bytes = (const uint8_t *)(uintptr_t)T.Address;
    // Passing At equal to Length sums every byte, so a correct table yields zero.
    bool Summed = AcpiChecksum(Bytes, T.Length, T.Length) == 0;
    std::string Extra;
    // The endpoint count is read only when the table is long enough to hold the NHLT header.
    if (T.Signature == NHLT_SIGNATURE && T.Length >= sizeof(NHLT_TABLE_HEADER))
      Extra = ", " + std::to_string(Bytes[OFFSET_OF(NHLT_TABLE_HEADER, EndpointCount)]) +
              " endpoint(s)";
    snprintf(Line, sizeof Line, "ACPI table %s: %u bytes at %#llx, checksum %s%s%s",
             SignatureText(T.Signature).c_str(), T.Length, (unsigned long long)T.Address,
             Summed ? "good" : "bad", Extra.c_str(), T.FromBoard ? ", from the board" : "");
    Lines.push_back(Line);
  }
  return Lines;
}

} // namespace emu::standins
