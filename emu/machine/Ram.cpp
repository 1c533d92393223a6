// Fixed-address RAM for the firmware.
#include "emu/machine/Ram.h"

#include <sys/mman.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

extern "C" char __executable_start[];

namespace emu {

namespace {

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

} // namespace

bool MapRam(uint64_t Base, uint64_t Size, std::string *Error) {
  char Msg[256];
  if ((Base | Size) & 0xFFF || Size == 0 || Base + Size > 0x100000000ULL || Base + Size < Base) {
    snprintf(Msg, sizeof Msg, "RAM range %#llx-%#llx must be page aligned and below 4 GiB",
             (unsigned long long)Base, (unsigned long long)(Base + Size - 1));
    *Error = Msg;
    return false;
  }
  void *P = mmap((void *)Base, Size, PROT_READ | PROT_WRITE | PROT_EXEC,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED_NOREPLACE, -1, 0);
  if (P == MAP_FAILED || (uint64_t)P != Base) {
    int E = errno;
    if (P != MAP_FAILED)
      munmap(P, Size); // a kernel without NOREPLACE placed it elsewhere
    snprintf(Msg, sizeof Msg, "cannot map RAM at %#llx-%#llx: %s", (unsigned long long)Base,
             (unsigned long long)(Base + Size - 1),
             P == MAP_FAILED ? strerror(E) : "range is already in use");
    *Error = Msg;
    return false;
  }
  static bool ImageGuarded = false;
  if (!ImageGuarded) {
    ImageGuarded = true;
    MapScanGuard((uint64_t)__executable_start);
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
