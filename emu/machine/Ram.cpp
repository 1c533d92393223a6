// Fixed-address RAM for the firmware, and where in the process it may go.
#include "emu/machine/Ram.h"

#include <sys/mman.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "tools/common/Build.h"

extern "C" char __executable_start[];
extern "C" char _end[];
// The native firmware's code (cmake/fwtext.h); absent in programs without.
extern "C" char __start_fwtext[] __attribute__((weak));
extern "C" char __stop_fwtext[] __attribute__((weak));

namespace emu {

namespace {

constexpr uint64_t kPage = 0x1000;
constexpr uint64_t kScanGuardSize = 1ULL << 20;

// Zero pages, read only, where nothing else is mapped (never over anything).
void MapScanGuard(uint64_t Below) {
  uint64_t Top = Below & ~0xFFFULL;
  if (Top < kScanGuardSize)
    return;
  void *P = mmap((void *)(Top - kScanGuardSize), kScanGuardSize, PROT_READ,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED_NOREPLACE, -1, 0);
  if (P != MAP_FAILED && (uint64_t)P != Top - kScanGuardSize)
    munmap(P, kScanGuardSize); // a kernel without NOREPLACE placed it elsewhere
}

// AddressSanitizer keeps the shadow of all memory from here upwards
// (x86-64, the default shadow offset): RAM of a sanitized build must stay
// below it, while the plain build may use the range up to the MMIO windows.
constexpr uint64_t kAsanShadowStart = 0x7FFF8000ULL;

std::string Range(uint64_t Start, uint64_t End) {
  char Text[64];
  snprintf(Text, sizeof Text, "0x%llx-0x%llx", (unsigned long long)Start,
           (unsigned long long)(End - 1));
  return Text;
}

bool Overlaps(uint64_t Base, uint64_t Size, uint64_t Start, uint64_t End) {
  return Base < End && Start < Base + Size;
}

// The lowest address the kernel lets a program map (vm.mmap_min_addr).
uint64_t LowestMappable() {
  std::ifstream In("/proc/sys/vm/mmap_min_addr");
  uint64_t Value = 0x10000; // the usual setting, when the file says nothing
  In >> Value;
  return Value;
}

// The first mapping of the process that overlaps the range, as
// "START-END (NAME)"; empty when none does.
std::string FindMapping(uint64_t Base, uint64_t Size) {
  std::ifstream Maps("/proc/self/maps");
  for (std::string Line; std::getline(Maps, Line);) {
    unsigned long long Start, End;
    if (sscanf(Line.c_str(), "%llx-%llx", &Start, &End) != 2 || !Overlaps(Base, Size, Start, End))
      continue;
    // Fields: range, permissions, offset, device, inode, then the name.
    std::istringstream Fields(Line);
    std::string Skip, Name;
    for (int I = 0; I < 5; ++I)
      Fields >> Skip;
    std::getline(Fields >> std::ws, Name);
    return Range(Start, End) + " (" + (Name.empty() ? "anonymous memory" : Name) + ")";
  }
  return {};
}

// The native core lies where RAM would hold it on the board, and RAM is
// writable: a debugger's software breakpoint goes into its code.
void MakeFirmwareCodeWritable() {
  if (__start_fwtext == nullptr || +__stop_fwtext <= +__start_fwtext)
    return;
  uint64_t Start = (uint64_t)__start_fwtext & ~0xFFFULL;
  uint64_t End = ((uint64_t)__stop_fwtext + 0xFFF) & ~0xFFFULL;
  mprotect((void *)Start, End - Start, PROT_READ | PROT_WRITE | PROT_EXEC);
}

} // namespace

bool CheckRamPlacement(uint64_t Base, uint64_t Size, std::string *Error) {
  std::string Ram =
      Size != 0 && Base <= UINT64_MAX - Size ? "RAM " + Range(Base, Base + Size) : "RAM";
  if ((Base | Size) & (kPage - 1) || Size == 0 || Base + Size < Base ||
      Base + Size > 0x100000000ULL) {
    *Error = Ram + " must be page aligned, not empty and below 4 GiB";
    return false;
  }
  if (uint64_t Lowest = LowestMappable(); Base < Lowest) {
    char Text[64];
    snprintf(Text, sizeof Text, "%#llx", (unsigned long long)Lowest);
    *Error = Ram + " starts below " + Text +
             ", the lowest address the kernel lets a program map (vm.mmap_min_addr)";
    return false;
  }
  uint64_t ImageStart = (uint64_t)__executable_start & ~(kPage - 1);
  uint64_t ImageEnd = ((uint64_t)_end + kPage - 1) & ~(kPage - 1);
  if (Overlaps(Base, Size, ImageStart, ImageEnd)) {
    *Error = Ram + " overlaps the program's own code and data at " + Range(ImageStart, ImageEnd);
    return false;
  }
  if (host::kAddressSanitizerBuild && Base + Size > kAsanShadowStart) {
    char Start[32];
    snprintf(Start, sizeof Start, "%#llx", (unsigned long long)kAsanShadowStart);
    *Error = Ram + " overlaps AddressSanitizer's shadow memory, which starts at " + Start +
             " in this sanitized build (the plain build leaves that range free): keep RAM "
             "below it";
    return false;
  }
  if (std::string Mapping = FindMapping(Base, Size); !Mapping.empty()) {
    *Error = Ram + " overlaps memory the program already uses at " + Mapping;
    return false;
  }
  return true;
}

bool MapRam(uint64_t Base, uint64_t Size, std::string *Error) {
  if (!CheckRamPlacement(Base, Size, Error))
    return false;
  void *P = mmap((void *)Base, Size, PROT_READ | PROT_WRITE | PROT_EXEC,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED_NOREPLACE, -1, 0);
  if (P == MAP_FAILED || (uint64_t)P != Base) {
    int E = errno;
    if (P != MAP_FAILED)
      munmap(P, Size); // a kernel without NOREPLACE placed it elsewhere
    std::string Mapping = FindMapping(Base, Size);
    std::string Why = !Mapping.empty()  ? "overlaps memory the program already uses at " + Mapping
                      : P == MAP_FAILED ? std::string(strerror(E))
                                        : std::string("the range is already in use");
    *Error = "cannot map RAM " + Range(Base, Base + Size) + ": " + Why;
    return false;
  }
  static bool ImageGuarded = false;
  if (!ImageGuarded) {
    ImageGuarded = true;
    MapScanGuard((uint64_t)__executable_start);
    MakeFirmwareCodeWritable();
  }
  MapScanGuard(Base);
  return true;
}

void UnmapRam(uint64_t Base, uint64_t Size) {
  munmap((void *)Base, Size);
}

bool WriteProtectRam(uint64_t Base, uint64_t Size) {
  return mprotect((void *)Base, Size, PROT_READ) == 0;
}

} // namespace emu
