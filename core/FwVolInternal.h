// What the volume check and the firmware-volume protocol's members share
// inside the core.
#pragma once
#include "core/FwVol.h"

// The members of every Fv2Instance's protocol (KeySize 8: the key is the
// address of the entry last returned).
extern const EFI_FIRMWARE_VOLUME2_PROTOCOL gFv2ProtocolTemplate;
