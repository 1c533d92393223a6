// The images that the image-service tests load and start: every entry
// reports to the native test through the probe protocol
// (ImageProbeProtocol.h), and the test's hook does that row's work on the
// image's behalf (install a protocol, start another image, call Exit,
// return an error). Shared by both builds. The application probe is also
// the booter a recovery image holds.
#pragma once
#include "ImageProbeProtocol.h"

// The exit probe leaves through Exit with these 10 bytes of exit data.
#define IMAGE_PROBE_EXIT_DATA u"ExIt"
static_assert(sizeof(IMAGE_PROBE_EXIT_DATA) == 10);
