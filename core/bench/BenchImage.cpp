// The image the bench loads: a driver of about a megabyte, most of it
// initialised data (so the file carries every byte), with a table of 4,096
// absolute pointers into that data, so that loading it relocates as much
// as a large driver does. The entry reads through the table and returns.
#include "uefi/UefiServices.h"

namespace {

// A megabyte less the code and headers: the file comes to just over 1 MiB.
constexpr UINTN kDataSize = (1u << 20) - 0x8000;
UINT8 mData[kDataSize] = {0x5A, 0xA5, 0x3C, 0xC3};

// Each a base relocation when the image is not at its linked address.
#define AT(N) &mData[((N)*251u) % kDataSize],
#define AT4(N) AT(N) AT(N + 1) AT(N + 2) AT(N + 3)
#define AT16(N) AT4(N) AT4(N + 4) AT4(N + 8) AT4(N + 12)
#define AT64(N) AT16(N) AT16(N + 16) AT16(N + 32) AT16(N + 48)
#define AT256(N) AT64(N) AT64(N + 64) AT64(N + 128) AT64(N + 192)
#define AT1024(N) AT256(N) AT256(N + 256) AT256(N + 512) AT256(N + 768)
UINT8 *const volatile mPointers[] = {AT1024(0) AT1024(1024) AT1024(2048) AT1024(3072)};

} // namespace

EFI_STATUS EFIAPI BenchImageEntry(EFI_HANDLE, EFI_SYSTEM_TABLE *) {
  UINT8 Sum = 0;
  for (UINT8 *P : mPointers)
    Sum = (UINT8)(Sum + *P);
  return Sum == 0xFF ? EFI_ABORTED : EFI_SUCCESS;
}
