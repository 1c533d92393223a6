// The platform report that dxe-emu prints after a run.
#include "emu/PlatformReport.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "emu/VolumeListing.h"
#include "emu/standins/SmbiosStandIn.h"
#include "emu/standins/StandIns.h"
#include "tools/common/Text.h"

namespace emu {

namespace {

// A variable name as ASCII; other characters as '?'.
std::string NameText(const std::u16string &Name) {
  std::string Text;
  for (char16_t C : Name)
    Text += C >= 0x20 && C < 0x7F ? (char)C : '?';
  return Text;
}

// The value in hex, its first bytes only when it is long.
std::string ValueText(const std::vector<uint8_t> &Data) {
  constexpr size_t kShown = 16;
  std::string Text;
  for (size_t I = 0; I < Data.size() && I < kShown; ++I) {
    char Byte[4];
    snprintf(Byte, sizeof Byte, "%02x", Data[I]);
    Text += Byte;
  }
  if (Data.size() > kShown)
    Text += "...";
  return Text;
}

} // namespace

void PrintPlatformReport() {
  if (standins::SmbiosStore().EntryPoint != 0)
    fprintf(stderr, "dxe-emu: %s\n", standins::DescribeSmbiosRecords().c_str());
  for (const std::string &Problem : standins::SmbiosStore().Problems)
    fprintf(stderr, "dxe-emu: SMBIOS: %s\n", Problem.c_str());
  const std::vector<standins::StoredVariable> &Store = standins::StandIns().Variables.Store;
  if (!Store.empty())
    fprintf(stderr, "dxe-emu: %zu variables:\n", Store.size());
  for (const standins::StoredVariable &V : Store)
    fprintf(stderr, "dxe-emu:   %s %s attributes 0x%x, %zu bytes: %s\n", NameText(V.Name).c_str(),
            GuidText(V.Guid).c_str(), (unsigned)V.Attributes, V.Data.size(),
            ValueText(V.Data).c_str());
}

bool PrepareSmbiosDump(const std::string &Path, std::string *Error) {
  FILE *F = fopen(Path.c_str(), "wb");
  if (F == nullptr || fclose(F) != 0) {
    *Error = "cannot write " + host::Printable(Path) + ": " + strerror(errno);
    return false;
  }
  return true;
}

bool DumpSmbios(const std::string &Path, std::string *Error) {
  if (standins::SmbiosStore().EntryPoint == 0) {
    *Error = "no SMBIOS table was published: " + host::Printable(Path) + " is left empty";
    return false;
  }
  std::string Why;
  if (!standins::WriteSmbiosDump(Path, &Why)) {
    *Error = "cannot write " + host::Printable(Path) + ": " + Why;
    return false;
  }
  return true;
}

} // namespace emu
