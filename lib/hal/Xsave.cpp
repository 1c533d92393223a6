// XSAVE state enabling at module entry.
#include "lib/hal/Xsave.h"

#include "lib/hal/Hal.h"

void EnableXsaveState(void) {
  UINT64 Cr4 = AsmReadCr4();
  if ((Cr4 & CR4_OSXSAVE) != 0)
    return;
  // XSETBV faults unless OSXSAVE is set first.
  AsmWriteCr4(Cr4 | CR4_OSXSAVE);
  AsmWriteXcr0(AsmReadXcr0() | XCR0_SSE_AVX_STATE);
}
