// The PCH's series and the LPC bridge's revision, read once from PCI
// 0:1F.0 and kept. The chipset and the platform drivers link it (fw_pch),
// each image with its own cache.
//
//   if (GetPchSeries() == PCH_SERIES_LP) ...     // 16 root ports, 3 SATA ports
//   if (GetLpcRevision() <= 0x0F) ...            // an early stepping
#pragma once
#include "uefi/UefiBaseType.h"

#define PCH_SERIES_H 1
#define PCH_SERIES_LP 2
#define PCH_SERIES_UNKNOWN 0xFF

// 1 for an H PCH (LPC device id 0xA300-0xA31F), 2 for an LP PCH
// (0x9D80-0x9D9F), 0xFF for any other; read again while it is 0xFF.
UINT8 GetPchSeries(void);
// The revision id of the LPC bridge; read again while it is 0xFF.
UINT8 GetLpcRevision(void);
