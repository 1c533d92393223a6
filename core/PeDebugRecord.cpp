// The debug-record name of an image in memory, read only within the image
// that the core placed there: a loaded-image interface's ImageBase is any
// value its owner wrote, so only the core's own records say how far the
// image reaches.
#include "core/PeDebugRecord.h"

#include "core/Image.h"

const CHAR8 *FindDebugRecord(const VOID *ImageBase) {
  if (ImageBase == nullptr)
    return nullptr;
  UINT64 Base = (UINT64)(UINTN)ImageBase;
  if (Base == gDxeCoreImage.ImageBasePage)
    return FindDebugRecordInImage(ImageBase, gDxeCoreImage.Info.ImageSize);
  for (LIST_ENTRY *Node = GetFirstNode(&gLoadedImageList); !IsNull(&gLoadedImageList, Node);
       Node = GetNextNode(&gLoadedImageList, Node)) {
    const LoadedImageRecord *Image = BASE_CR(Node, LoadedImageRecord, Link);
    if (Image->ImageContext.ImageAddress == Base && Image->UuidRecorded)
      return FindDebugRecordInImage(ImageBase, Image->ImageContext.ImageSize);
  }
  return nullptr;
}
