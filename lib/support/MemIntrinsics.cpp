// The C memory functions for PE images, which link no C library: the
// compiler emits calls to them for struct copies, large initialisers and
// zeroing. Native builds take them from the host's C library instead.
#include "lib/support/Memory.h"

#if defined(FW_PE_IMAGE)

extern "C" {

// no_builtin keeps the optimiser from recognising these bodies as the very
// functions they implement and compiling them into calls to themselves.
__attribute__((no_builtin)) void *memcpy(void *Destination, const void *Source, UINTN Length) {
  return CopyMem(Destination, Source, Length);
}

__attribute__((no_builtin)) void *memmove(void *Destination, const void *Source, UINTN Length) {
  return CopyMem(Destination, Source, Length);
}

__attribute__((no_builtin)) void *memset(void *Buffer, int Value, UINTN Length) {
  return SetMem(Buffer, Length, (UINT8)Value);
}

__attribute__((no_builtin)) int memcmp(const void *First, const void *Second, UINTN Length) {
  INTN Difference = CompareMem(First, Second, Length);
  return Difference < 0 ? -1 : (Difference > 0 ? 1 : 0);
}

} // extern "C"

#endif
