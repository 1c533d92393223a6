// Decompress protocol: the standard (EFI_STANDARD_COMPRESSION) decoder
// that compression sections name. GetInfo reads the sizes from the stream
// header, so a caller allocates the destination and the scratch space
// before decompressing.
#pragma once
#include "uefi/UefiServices.h"
#include "uefi/Guids.h"

typedef struct EFI_DECOMPRESS_PROTOCOL EFI_DECOMPRESS_PROTOCOL;

typedef EFI_STATUS(EFIAPI *EFI_DECOMPRESS_GET_INFO)(EFI_DECOMPRESS_PROTOCOL *This,
                                                    const VOID *Source, UINT32 SourceSize,
                                                    UINT32 *DestinationSize, UINT32 *ScratchSize);
typedef EFI_STATUS(EFIAPI *EFI_DECOMPRESS_DECOMPRESS)(EFI_DECOMPRESS_PROTOCOL *This,
                                                      const VOID *Source, UINT32 SourceSize,
                                                      VOID *Destination, UINT32 DestinationSize,
                                                      VOID *Scratch, UINT32 ScratchSize);

struct EFI_DECOMPRESS_PROTOCOL {
  EFI_DECOMPRESS_GET_INFO GetInfo;
  EFI_DECOMPRESS_DECOMPRESS Decompress;
};
static_assert(sizeof(EFI_DECOMPRESS_PROTOCOL) == 16);
