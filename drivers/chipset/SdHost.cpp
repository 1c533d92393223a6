// Commands, line resets and the SD clock on the eMMC controller's standard
// SD host registers, as the HS400 tuning needs them. Every wait is a
// counted poll paced with MicroSecondDelay.
#include "drivers/chipset/ChipsetDxe.h"
#include "hw/SdHostRegisters.h"
#include "lib/hal/Hal.h"
#include "lib/timer/MicroSecondDelay.h"

namespace {

// Waits for the command and data lines before a command (running out is
// not an error: the command is issued anyway).
constexpr UINT32 kInhibitReads = 1001;
constexpr UINTN kInhibitStepUs = 100;
// The command's own completion.
constexpr UINT32 kCommandPolls = 1000;
constexpr UINTN kCommandStepUs = 1000;
// The line reset and the clock.
constexpr UINTN kClockStopUs = 50;
constexpr UINT32 kResetPolls = 1000;
constexpr UINTN kResetStepUs = 1000;
constexpr UINT32 kClockPolls = 1000;
constexpr UINTN kClockStepUs = 100;
constexpr UINT32 kMaxBlock = 512;
// CMD8 (SEND_EXT_CSD) reads one counted block.
constexpr UINT16 kCommandSendExtCsd = 8;

UINT16 Read16(UINT32 Base, UINT32 Offset) {
  return MmioRead16(Base + Offset);
}
void Write16(UINT32 Base, UINT32 Offset, UINT16 Value) {
  MmioWrite16(Base + Offset, Value);
}

// The command-word bits of a response type; FALSE for a type it does not know.
BOOLEAN ResponseBits(UINT32 ResponseType, UINT16 *Bits) {
  switch (ResponseType) {
  case SD_RESPONSE_NONE:
    *Bits = SD_HOST_RESPONSE_NONE;
    return TRUE;
  case SD_RESPONSE_R1:
  case SD_RESPONSE_R5:
  case SD_RESPONSE_R6:
  case SD_RESPONSE_R7:
    *Bits = SD_HOST_RESPONSE_BITS_R1;
    return TRUE;
  case SD_RESPONSE_R1B:
  case SD_RESPONSE_R5B:
    *Bits = SD_HOST_RESPONSE_BITS_R1B;
    return TRUE;
  case SD_RESPONSE_R2:
    *Bits = SD_HOST_RESPONSE_BITS_R2;
    return TRUE;
  case SD_RESPONSE_R3:
  case SD_RESPONSE_R4:
    *Bits = SD_HOST_RESPONSE_BITS_R3;
    return TRUE;
  default:
    return FALSE;
  }
}

BOOLEAN IsBusyType(UINT32 ResponseType) {
  return ResponseType == SD_RESPONSE_R1B || ResponseType == SD_RESPONSE_R5B;
}

void WaitWhileSet(UINT32 Base, UINT32 Bit) {
  for (UINT32 Read = 0; Read < kInhibitReads; ++Read) {
    if ((MmioRead32(Base + SD_HOST_PRESENT_STATE) & Bit) == 0)
      return;
    MicroSecondDelay(kInhibitStepUs);
  }
}

// Reads Size bytes from the data port, a dword at a time; the last dword
// is read whole and only its leading bytes kept.
void ReadDataPort(UINT32 Base, UINT8 *Buffer, UINT32 Size) {
  for (UINT32 Offset = 0; Offset < Size; Offset += sizeof(UINT32)) {
    UINT32 Dword = MmioRead32(Base + SD_HOST_BUFFER_DATA_PORT);
    for (UINT32 Byte = 0; Byte < sizeof Dword && Offset + Byte < Size; ++Byte)
      Buffer[Offset + Byte] = (UINT8)(Dword >> (8 * Byte));
  }
}

// The error a set error-status bit stands for.
EFI_STATUS ErrorOf(UINT16 Errors) {
  if ((Errors & SD_HOST_ERROR_COMMAND_CRC) != 0)
    return EFI_CRC_ERROR;
  if ((Errors & SD_HOST_ERROR_COMMAND_TIMEOUT) != 0)
    return EFI_TIMEOUT;
  return EFI_DEVICE_ERROR;
}

// Runs the issued command to its end: its response, its busy time on DAT0
// or its data.
EFI_STATUS WaitForCommand(UINT32 Base, BOOLEAN Busy, UINT8 *Buffer, UINT32 BufferSize) {
  BOOLEAN Complete = FALSE;
  BOOLEAN DataRead = FALSE;
  for (UINT32 Poll = 0; Poll < kCommandPolls; ++Poll) {
    UINT16 Errors = Read16(Base, SD_HOST_ERROR_STATUS);
    if ((Errors & SD_HOST_ERROR_ALL) != 0)
      return ErrorOf(Errors);
    UINT16 Normal = Read16(Base, SD_HOST_NORMAL_STATUS);
    if (!Complete && (Normal & SD_HOST_NORMAL_COMMAND_COMPLETE) != 0) {
      Write16(Base, SD_HOST_NORMAL_STATUS, SD_HOST_NORMAL_COMMAND_COMPLETE);
      Complete = TRUE;
    }
    if (Complete) {
      if (Busy) {
        // The card holds DAT0 low until it has finished.
        if ((MmioRead32(Base + SD_HOST_PRESENT_STATE) & SD_HOST_PRESENT_DAT0) != 0)
          return EFI_SUCCESS;
      } else if (Buffer == nullptr) {
        return EFI_SUCCESS;
      } else {
        if (!DataRead && (Normal & SD_HOST_NORMAL_BUFFER_READ_READY) != 0) {
          Write16(Base, SD_HOST_NORMAL_STATUS, SD_HOST_NORMAL_BUFFER_READ_READY);
          ReadDataPort(Base, Buffer, BufferSize);
          DataRead = TRUE;
        }
        if ((Normal & SD_HOST_NORMAL_TRANSFER_COMPLETE) != 0) {
          Write16(Base, SD_HOST_NORMAL_STATUS, SD_HOST_NORMAL_TRANSFER_COMPLETE);
          return EFI_SUCCESS;
        }
      }
    }
    MicroSecondDelay(kCommandStepUs);
  }
  return EFI_TIMEOUT;
}

// The response registers as the card sent the response. A 136-bit
// response is stored without its last byte (CRC and end bit): shifting it
// back by eight bits puts each bit where the card sent it, the end bit
// (1) below.
void CopyResponse(UINT32 Base, UINT32 ResponseType, UINT32 *Response) {
  if (ResponseType == SD_RESPONSE_NONE)
    return;
  if (ResponseType != SD_RESPONSE_R2) {
    Response[0] = MmioRead32(Base + SD_HOST_RESPONSE);
    return;
  }
  UINT32 Words[4];
  for (UINT32 I = 0; I < 4; ++I)
    Words[I] = MmioRead32(Base + SD_HOST_RESPONSE + 4 * I);
  Response[3] = Words[3] << 8 | Words[2] >> 24;
  Response[2] = Words[2] << 8 | Words[1] >> 24;
  Response[1] = Words[1] << 8 | Words[0] >> 24;
  Response[0] = Words[0] << 8 | 1;
}

EFI_STATUS IssueCommand(UINT32 Base, UINT16 CommandIndex, UINT32 Argument, UINT32 DataDirection,
                        VOID *Buffer, UINT32 BufferSize, UINT32 ResponseType, UINT32 *Response) {
  if (DataDirection == SD_DATA_NONE && Buffer != nullptr)
    return EFI_INVALID_PARAMETER;
  WaitWhileSet(Base, SD_HOST_PRESENT_COMMAND_INHIBIT);
  WaitWhileSet(Base, SD_HOST_PRESENT_DATA_INHIBIT);

  Write16(Base, SD_HOST_NORMAL_STATUS_ENABLE, SD_HOST_NORMAL_ALL);
  Write16(Base, SD_HOST_NORMAL_SIGNAL_ENABLE, SD_HOST_NORMAL_ALL);
  Write16(Base, SD_HOST_ERROR_STATUS_ENABLE, SD_HOST_ERROR_ALL);
  Write16(Base, SD_HOST_ERROR_SIGNAL_ENABLE, SD_HOST_ERROR_ALL);
  Write16(Base, SD_HOST_NORMAL_STATUS, SD_HOST_NORMAL_CLEAR_ALL);
  Write16(Base, SD_HOST_ERROR_STATUS, SD_HOST_ERROR_ALL);

  UINT16 BlockSize = 0, BlockCount = 0;
  if (Buffer != nullptr) {
    BlockSize = (UINT16)(BufferSize < kMaxBlock ? BufferSize : kMaxBlock);
    BlockCount = (UINT16)(BufferSize > kMaxBlock ? BufferSize / kMaxBlock : 1);
  }
  Write16(Base, SD_HOST_BLOCK_SIZE, BlockSize);
  Write16(Base, SD_HOST_BLOCK_COUNT, BlockCount);
  MmioWrite32(Base + SD_HOST_ARGUMENT, Argument);
  UINT16 Mode = 0;
  if (DataDirection == SD_DATA_READ)
    Mode |= SD_HOST_TRANSFER_READ;
  if (CommandIndex == kCommandSendExtCsd)
    Mode |= SD_HOST_TRANSFER_BLOCK_COUNT_ENABLE;
  Write16(Base, SD_HOST_TRANSFER_MODE, Mode);

  UINT16 Bits = 0;
  if (!ResponseBits(ResponseType, &Bits))
    return EFI_INVALID_PARAMETER;
  if (DataDirection != SD_DATA_NONE)
    Bits |= SD_HOST_COMMAND_DATA_PRESENT;
  Write16(Base, SD_HOST_COMMAND, (UINT16)(SD_HOST_COMMAND_WORD(CommandIndex) | Bits));

  EFI_STATUS Status =
      WaitForCommand(Base, IsBusyType(ResponseType), (UINT8 *)Buffer, Buffer ? BufferSize : 0);
  if (EFI_ERROR(Status))
    return Status;
  UINT32 Words[4] = {};
  CopyResponse(Base, ResponseType, Words);
  if (Response != nullptr) {
    UINT32 Count = ResponseType == SD_RESPONSE_R2 ? 4 : ResponseType == SD_RESPONSE_NONE ? 0 : 1;
    for (UINT32 I = 0; I < Count; ++I)
      Response[I] = Words[I];
  }
  // An R1 response is the card's status: its error bits fail the command.
  if ((ResponseType == SD_RESPONSE_R1 || ResponseType == SD_RESPONSE_R1B) &&
      (Words[0] & EMMC_R1_ERROR_BITS) != 0)
    return EFI_DEVICE_ERROR;
  return EFI_SUCCESS;
}

} // namespace

EFI_STATUS SdHostSendCommand(UINT32 HostBase, UINT16 CommandIndex, UINT32 Argument,
                             UINT32 DataDirection, VOID *Buffer, UINT32 BufferSize,
                             UINT32 ResponseType, UINT32 *Response) {
  EFI_STATUS Status = IssueCommand(HostBase, CommandIndex, Argument, DataDirection, Buffer,
                                   BufferSize, ResponseType, Response);
  // A failed command leaves the lines in no known state.
  if (EFI_ERROR(Status))
    SdHostResetCmdDat(HostBase);
  return Status;
}

void SdHostResetCmdDat(UINT32 HostBase) {
  UINT16 Clock = Read16(HostBase, SD_HOST_CLOCK_CONTROL);
  Write16(HostBase, SD_HOST_CLOCK_CONTROL, 0);
  MicroSecondDelay(kClockStopUs);
  MmioWrite8(HostBase + SD_HOST_SOFTWARE_RESET, SD_HOST_RESET_COMMAND | SD_HOST_RESET_DATA);
  for (UINT32 Poll = 0; Poll < kResetPolls; ++Poll) {
    if ((MmioRead8(HostBase + SD_HOST_SOFTWARE_RESET) &
         (SD_HOST_RESET_COMMAND | SD_HOST_RESET_DATA)) == 0)
      break;
    MicroSecondDelay(kResetStepUs);
  }
  Write16(HostBase, SD_HOST_CLOCK_CONTROL, Clock);
}

void SdHostSetClock(UINT32 HostBase, UINT32 Hz) {
  // The smallest power-of-two divisor that does not run the card faster
  // than asked; a request of 0 Hz gets the slowest clock.
  UINT32 Wanted = Hz == 0 ? SD_HOST_MAX_DIVISOR
                          : SD_HOST_BASE_CLOCK_HZ / Hz + (SD_HOST_BASE_CLOCK_HZ % Hz != 0 ? 1 : 0);
  UINT32 Divisor = 1;
  while (Divisor < Wanted && Divisor < SD_HOST_MAX_DIVISOR)
    Divisor <<= 1;
  UINT16 Value = SD_HOST_CLOCK_DIVIDER_BITS(Divisor);
  Write16(HostBase, SD_HOST_CLOCK_CONTROL, Value);
  Write16(HostBase, SD_HOST_CLOCK_CONTROL, Value | SD_HOST_CLOCK_INTERNAL_ENABLE);
  for (UINT32 Poll = 0; Poll < kClockPolls; ++Poll) {
    UINT16 Now = Read16(HostBase, SD_HOST_CLOCK_CONTROL);
    MicroSecondDelay(kClockStepUs);
    // The card's clock only once the internal clock runs steadily.
    if ((Now & SD_HOST_CLOCK_INTERNAL_STABLE) != 0) {
      Write16(HostBase, SD_HOST_CLOCK_CONTROL, Now | SD_HOST_CLOCK_SD_ENABLE);
      return;
    }
  }
}
