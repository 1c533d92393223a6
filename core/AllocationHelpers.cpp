// The allocation helpers the core's own code uses: zeroed, copied and
// resized pool buffers of EfiBootServicesData.
#include "core/Memory.h"
#include "lib/support/Base.h"
#include "lib/support/Memory.h"

VOID *AllocateZeroPool(UINTN Size) {
  VOID *Buffer;
  if (EFI_ERROR(AllocatePool(EfiBootServicesData, Size, &Buffer)))
    return nullptr;
  return ZeroMem(Buffer, Size);
}

VOID *AllocateCopyPool(UINTN Size, const VOID *Buffer) {
  VOID *Copy;
  if (EFI_ERROR(AllocatePool(EfiBootServicesData, Size, &Copy)))
    return nullptr;
  return CopyMem(Copy, Buffer, Size);
}

VOID *ReallocatePool(UINTN OldSize, UINTN NewSize, VOID *OldBuffer) {
  VOID *NewBuffer = AllocateZeroPool(NewSize);
  if (NewBuffer == nullptr)
    return nullptr;
  if (OldBuffer != nullptr) {
    CopyMem(NewBuffer, OldBuffer, MIN(OldSize, NewSize));
    FreePool(OldBuffer);
  }
  return NewBuffer;
}
