// The platform report that dxe-emu prints after a run.
#include "emu/PlatformReport.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "emu/board/BoardDevices.h"
#include "emu/standins/PlatformBootStandIns.h"
#include "emu/standins/SmbiosStandIn.h"
#include "emu/standins/StandIns.h"
#include "tools/common/Guid.h"
#include "tools/common/Hex.h"
#include "tools/common/HostFile.h"
#include "tools/common/Text.h"

namespace emu {

namespace {

// A variable name as ASCII; other characters as '?'.
std::string NameText(const std::u16string &Name) {
  std::string Text;
  // Each UTF-16 unit becomes one character, and any unit outside printable ASCII becomes '?', so
  // the text has as many characters as the name has code units.
  for (char16_t C : Name)
    Text += C >= 0x20 && C < 0x7F ? (char)C : '?';
  return Text;
}

// The value in hex, its first bytes only when it is long.
std::string ValueText(const std::vector<uint8_t> &Data) {
  // A 40-byte value prints its first 16 bytes followed by "..."; a value of exactly 16 bytes
  // prints whole, with no ellipsis.
  constexpr size_t kShown = 16;
  if (Data.size() > kShown)
    return host::HexBytes(Data.data(), kShown) + "...";
  return host::HexBytes(Data.data(), Data.size());
}

// What the platform driver did as the OS started: the graphics, the links
// and the pad, the hooks, the SMC keys and the NVS fields.
void PrintOsHandOffReport() {
  // Everything below reads through ChipsetPci, so the report is skipped when the board's devices
  // or the chipset's PCI model are absent.
  if (!BoardDevicesInstalled() || !InstalledBoardDevices().ChipsetPci)
    return;
  PlatformPci &P = *InstalledBoardDevices().ChipsetPci;
  fprintf(stderr, "dxe-emu: platform: graphics: %zu register writes\n",
          P.Graphics->Writes().size());
  for (const auto &L : P.Links) {
    // Only links that were disabled at least once get a line.
    if (L->Disables() == 0)
      continue;
    fprintf(stderr,
            "dxe-emu: platform: link 00:%02x.%x power-cycled (%u disable%s, devices powered off %u "
            "time%s), %s, configuration %s\n",
            L->Config().Device, L->Config().Function, L->Disables(), L->Disables() == 1 ? "" : "s",
            L->PowerCycles(), L->PowerCycles() == 1 ? "" : "s", L->Up() ? "up" : "down",
            L->ConfigurationBack() ? "back" : "NOT back");
  }
  const auto &Levels = P.Gpio->PowerPadLevels();
  // Each high, driven level is timed to the next recorded level, so a pad still high at its last
  // record is not reported; picoseconds over 1e9 give milliseconds, e.g. 2,500,000,000 ps prints
  // 2.500 ms.
  for (size_t I = 0; I + 1 < Levels.size(); ++I)
    if (Levels[I].Output && Levels[I].High)
      fprintf(stderr, "dxe-emu: platform: power pad driven high for %.3f ms\n",
              (double)(Levels[I + 1].TimePs - Levels[I].TimePs) / 1e9);
  for (const std::string &Call : standins::PlatformBoot().Calls)
    fprintf(stderr, "dxe-emu: platform: %s\n", Call.c_str());
  const SmcKeyStore &Keys = *InstalledBoardDevices().SmcKeys;
  std::string Smc;
  // Keys with no value are left out, and with none present the line reads just "SMC". A one-byte
  // value prints as a decimal number, e.g. "MSTS=3"; a longer one prints as its printable bytes in
  // quotes.
  for (const char *Name : {"OSSS", "MSTS", "MSPC", "HE0N"}) {
    std::vector<uint8_t> V = Keys.Value(SmcKeyName(Name));
    if (V.empty())
      continue;
    std::string Text = std::string(Name) + "=";
    if (V.size() > 1) {
      std::string Ascii;
      for (uint8_t B : V)
        if (B >= 0x20 && B < 0x7F)
          Ascii += (char)B;
      Text += "\"" + Ascii + "\"";
    } else {
      Text += std::to_string(V[0]);
    }
    Smc += (Smc.empty() ? "" : ", ") + Text;
  }
  fprintf(stderr, "dxe-emu: platform: SMC %s\n", Smc.c_str());
  std::vector<uint8_t> Nvs = standins::PlatformNvsBytes();
  // The fields are read at fixed offsets, so a shorter buffer prints nothing rather than reading
  // past its end.
  if (Nvs.size() >= PLATFORM_NVS_AREA_SIZE) {
    auto U32 = [&](size_t At) {
      uint32_t V;
      // memcpy reads the field without assuming the offset is aligned; the bytes are taken in host
      // order.
      memcpy(&V, &Nvs[At], 4);
      return V;
    };
    fprintf(
        stderr,
        "dxe-emu: platform: NVS area: links at 0x%08x and 0x%08x, board \"%.8s\", display "
        "0x%08x, SMC base 0x%08x\n",
        U32(PLATFORM_NVS_TOPOLOGY + PLATFORM_NVS_TOPOLOGY_B1),
        U32(PLATFORM_NVS_TOPOLOGY + PLATFORM_NVS_TOPOLOGY_RECORD_SIZE + PLATFORM_NVS_TOPOLOGY_B1),
        (const char *)&Nvs[PLATFORM_NVS_BOARD_ID], U32(PLATFORM_NVS_DISPLAY_ID),
        U32(PLATFORM_NVS_SMC_MMIO_BASE));
  }
}

} // namespace

void PrintPlatformReport() {
  PrintOsHandOffReport();
  // An entry point of 0 means no table was published; the problems collected are printed either
  // way.
  if (standins::SmbiosStore().EntryPoint != 0)
    fprintf(stderr, "dxe-emu: %s\n", standins::DescribeSmbiosRecords().c_str());
  for (const std::string &Problem : standins::SmbiosStore().Problems)
    fprintf(stderr, "dxe-emu: SMBIOS: %s\n", Problem.c_str());
  const std::vector<standins::StoredVariable> &Store = standins::StandIns().Variables.Store;
  // The count line appears only when there is something to list under it.
  if (!Store.empty())
    fprintf(stderr, "dxe-emu: %zu variables:\n", Store.size());
  for (const standins::StoredVariable &V : Store)
    fprintf(stderr, "dxe-emu:   %s %s attributes 0x%x, %zu bytes: %s\n", NameText(V.Name).c_str(),
            host::GuidText(V.Guid).c_str(), (unsigned)V.Attributes, V.Data.size(),
            ValueText(V.Data).c_str());
}

namespace {

// What the dump says when its file refuses it, before the run or after.
std::string CannotWriteDump(const std::string &Path, const std::string &Why) {
  // The check before the run and the write after it word their failures the same way.
  return "cannot write " + host::Printable(Path) + ": " + Why;
}

} // namespace

bool CheckSmbiosDump(const std::string &Path, std::string *Error) {
  std::string Why;
  // The check leaves the file untouched; only a refusal fills Error.
  if (host::CheckOutputFile(Path, host::OutputWrite::InPlace, &Why))
    return true;
  *Error = CannotWriteDump(Path, Why);
  return false;
}

bool DumpSmbios(const std::string &Path, std::string *Error) {
  std::string Why;
  if (standins::SmbiosStore().EntryPoint != 0) {
    if (standins::WriteSmbiosDump(Path, &Why))
      return true;
    *Error = CannotWriteDump(Path, Why);
    return false;
  }
  // Nothing to write is no failed write: the file is emptied, so that the
  // dump of an earlier run is not taken for this one's.
  FILE *F = fopen(Path.c_str(), "wb");
  // Opening with "wb" truncates the file; errno is taken from whichever of fopen or fclose failed.
  if (F == nullptr || fclose(F) != 0) {
    *Error = CannotWriteDump(Path, strerror(errno));
    return false;
  }
  fprintf(stderr, "dxe-emu: --dump-smbios: no SMBIOS table was published: %s is left empty\n",
          host::Printable(Path).c_str());
  // An emptied file counts as success: the caller sees no error when nothing was published.
  return true;
}

} // namespace emu
