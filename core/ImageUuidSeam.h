// Where the image loader tells the image-UUID table and the host debugger
// of each image: at its final address after placement, and at its end. The
// table and the debugger hooks are not built yet; until they are, these
// seams keep the images recorded (in the table's order: a removal moves
// the later entries down) and a log of the calls, which tests read.
//
//   RecordImageUuid(&Image->ImageContext);        // after relocation
//   ...
//   RemoveImageUuidEntry(Image->ImageContext.ImageAddress);
//   ImageDebugHookUnloaded(&Image->ImageContext); // on release
#pragma once
#include "core/PeCoff.h"

#define IMAGE_UUID_SEAM_RECORDED 1
#define IMAGE_UUID_SEAM_REMOVED 2
#define IMAGE_UUID_SEAM_UNLOADED 3

typedef struct {
  UINT32 Kind;      // IMAGE_UUID_SEAM_*
  UINT64 ImageBase; // the image's address when the call was made
} ImageUuidSeamCall;

// The most recent calls, oldest first, and the number made in all.
#define IMAGE_UUID_SEAM_LOG_SIZE 64U
#define IMAGE_UUID_SEAM_TABLE_SIZE 64U
typedef struct {
  ImageUuidSeamCall Log[IMAGE_UUID_SEAM_LOG_SIZE];
  UINT64 Calls;
  // The bases of the images recorded and not yet removed, in order.
  UINT64 Entries[IMAGE_UUID_SEAM_TABLE_SIZE];
  UINTN Count;
} ImageUuidSeamState;
extern ImageUuidSeamState gImageUuidSeam;

// The image at its final address.
void RecordImageUuid(const ImageLoadContext *Context);
// The first entry recorded at ImageBase, when there is one.
void RemoveImageUuidEntry(UINT64 ImageBase);
// The image is going away.
void ImageDebugHookUnloaded(const ImageLoadContext *Context);
