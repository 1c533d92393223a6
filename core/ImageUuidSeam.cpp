// The image-UUID and debugger-hook seams: they keep what the table would
// hold (the image bases, in order) and log each call.
#include "core/ImageUuidSeam.h"

#include "lib/support/Memory.h"

constinit ImageUuidSeamState gImageUuidSeam = {};

namespace {

void Log(UINT32 Kind, UINT64 ImageBase) {
  ImageUuidSeamState &S = gImageUuidSeam;
  UINTN Slot = (UINTN)(S.Calls % IMAGE_UUID_SEAM_LOG_SIZE);
  if (S.Calls >= IMAGE_UUID_SEAM_LOG_SIZE) {
    // Full: the oldest call makes room at the end.
    CopyMem(&S.Log[0], &S.Log[1], sizeof(S.Log) - sizeof(S.Log[0]));
    Slot = IMAGE_UUID_SEAM_LOG_SIZE - 1;
  }
  S.Log[Slot] = ImageUuidSeamCall{Kind, ImageBase};
  ++S.Calls;
}

} // namespace

void RecordImageUuid(const ImageLoadContext *Context) {
  ImageUuidSeamState &S = gImageUuidSeam;
  if (S.Count < IMAGE_UUID_SEAM_TABLE_SIZE)
    S.Entries[S.Count++] = Context->ImageAddress;
  Log(IMAGE_UUID_SEAM_RECORDED, Context->ImageAddress);
}

void RemoveImageUuidEntry(UINT64 ImageBase) {
  ImageUuidSeamState &S = gImageUuidSeam;
  Log(IMAGE_UUID_SEAM_REMOVED, ImageBase);
  for (UINTN I = 0; I < S.Count; ++I) {
    if (S.Entries[I] != ImageBase)
      continue;
    CopyMem(&S.Entries[I], &S.Entries[I + 1], (S.Count - I - 1) * sizeof(S.Entries[0]));
    S.Entries[--S.Count] = 0;
    return;
  }
}

void ImageDebugHookUnloaded(const ImageLoadContext *Context) {
  Log(IMAGE_UUID_SEAM_UNLOADED, Context->ImageAddress);
}
