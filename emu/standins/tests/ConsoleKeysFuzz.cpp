// libFuzzer target: any bytes from the terminal on COM1, decoded into keys
// as the console reads them, in an exact-size heap copy (a read past it is
// caught). Each step uses at least one byte and no more than remain; with
// more bytes to come it may wait (use none) only at the start of an ESC or
// a UTF-8 lead byte.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "emu/standins/ConsoleText.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  uint8_t *Bytes = (uint8_t *)malloc(Size == 0 ? 1 : Size);
  memcpy(Bytes, Data, Size);
  for (bool Complete : {false, true}) {
    size_t At = 0;
    while (At < Size) {
      EFI_INPUT_KEY Key;
      size_t Used = emu::standins::DecodeTerminalKey(Bytes + At, Size - At, Complete, &Key);
      if (Used > Size - At)
        abort();
      if (Used == 0) {
        if (Complete || (Bytes[At] != 0x1B && Bytes[At] < 0xC2))
          abort();
        break;
      }
      At += Used;
    }
  }
  free(Bytes);
  return 0;
}
