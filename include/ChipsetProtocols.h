// Protocols around the chipset driver: those other modules of the platform
// produce for it (the boot-clear port, reset listeners, the management
// engine's interface and its reset helpers) and the eMMC tuning protocol
// it produces.
//
//   RESET_CALLBACK_PROTOCOL *Listener;
//   gBS->HandleProtocol(Handle, &gResetCallbackProtocolGuid, (VOID **)&Listener);
//   Listener->Notify(EfiResetCold, NULL);
#pragma once
#include "uefi/UefiServices.h"

#define BOOT_CLEAR_PORT_PROTOCOL_GUID                                                              \
  {                                                                                                \
    0x0D66A1CF, 0x79AD, 0x494B, {                                                                  \
      0x97, 0x8B, 0xB2, 0x59, 0x81, 0x68, 0x93, 0x34                                               \
    }                                                                                              \
  }
#define RESET_CALLBACK_PROTOCOL_GUID                                                               \
  {                                                                                                \
    0x3A3300AB, 0xC929, 0x487D, {                                                                  \
      0xAB, 0x34, 0x15, 0x9B, 0xC1, 0x35, 0x62, 0xC0                                               \
    }                                                                                              \
  }
#define ME_RESET_BYPASS_PROTOCOL_GUID                                                              \
  {                                                                                                \
    0x8D9B3387, 0x73DB, 0x456F, {                                                                  \
      0x88, 0x9D, 0x6F, 0xFE, 0x90, 0x82, 0x64, 0x09                                               \
    }                                                                                              \
  }
#define PRE_GLOBAL_RESET_PROTOCOL_GUID                                                             \
  {                                                                                                \
    0xBC52476E, 0xF67E, 0x4301, {                                                                  \
      0xB2, 0x62, 0x36, 0x9C, 0x48, 0x78, 0xAA, 0xC2                                               \
    }                                                                                              \
  }
#define ME_RESET_PREPARE_PROTOCOL_GUID                                                             \
  {                                                                                                \
    0xB42B8D12, 0x2ACB, 0x499A, {                                                                  \
      0xA9, 0x20, 0xDD, 0x5B, 0xE6, 0xCF, 0x09, 0xB1                                               \
    }                                                                                              \
  }
#define HECI_PROTOCOL_GUID                                                                         \
  {                                                                                                \
    0x3C7BC880, 0x41F8, 0x4869, {                                                                  \
      0xAE, 0xFC, 0x87, 0x0A, 0x3E, 0xD2, 0x82, 0x99                                               \
    }                                                                                              \
  }
#define EMMC_TUNING_PROTOCOL_GUID                                                                  \
  {                                                                                                \
    0x10FE7E3B, 0xDBE5, 0x4CFA, {                                                                  \
      0x90, 0x25, 0x40, 0x02, 0xCF, 0xDD, 0xBB, 0x89                                               \
    }                                                                                              \
  }

inline constexpr EFI_GUID gBootClearPortProtocolGuid = BOOT_CLEAR_PORT_PROTOCOL_GUID;
inline constexpr EFI_GUID gResetCallbackProtocolGuid = RESET_CALLBACK_PROTOCOL_GUID;
inline constexpr EFI_GUID gMeResetBypassProtocolGuid = ME_RESET_BYPASS_PROTOCOL_GUID;
inline constexpr EFI_GUID gPreGlobalResetProtocolGuid = PRE_GLOBAL_RESET_PROTOCOL_GUID;
inline constexpr EFI_GUID gMeResetPrepareProtocolGuid = ME_RESET_PREPARE_PROTOCOL_GUID;
inline constexpr EFI_GUID gHeciProtocolGuid = HECI_PROTOCOL_GUID;
inline constexpr EFI_GUID gEmmcTuningProtocolGuid = EMMC_TUNING_PROTOCOL_GUID;

// An I/O port that receives dword 0 at ReadyToBoot (and on resume).
struct BOOT_CLEAR_PORT_PROTOCOL {
  UINT16 Port;
};

// A listener told of a reset before the platform resets; no This argument.
typedef void(EFIAPI *RESET_CALLBACK_NOTIFY)(EFI_RESET_TYPE ResetType, VOID *ResetData);
struct RESET_CALLBACK_PROTOCOL {
  RESET_CALLBACK_NOTIFY Notify;
};

// Its presence alone says that a global reset needs no management-engine
// handshake.
struct ME_RESET_BYPASS_PROTOCOL {
  UINT64 Reserved;
};

// Called before the management engine is asked for a global reset.
typedef EFI_STATUS(EFIAPI *PRE_GLOBAL_RESET)(void);
struct PRE_GLOBAL_RESET_PROTOCOL {
  PRE_GLOBAL_RESET PrepareGlobalReset;
};

// The fourth member is called just before the global-reset request is sent.
typedef EFI_STATUS(EFIAPI *ME_RESET_PREPARE_MEMBER)(void);
struct ME_RESET_PREPARE_PROTOCOL {
  ME_RESET_PREPARE_MEMBER Unused[3];
  ME_RESET_PREPARE_MEMBER PrepareForReset;
};
static_assert(OFFSET_OF(ME_RESET_PREPARE_PROTOCOL, PrepareForReset) == 24);

// The management engine's host interface. SendWithAck sends Length bytes
// of *Message to ME client MeAddress from host client HostAddress on HECI
// device Device and writes the reply over Message (at most *ReplyLength
// bytes, the length received back); Message must be writable and dword
// aligned.
typedef EFI_STATUS(EFIAPI *HECI_SEND_WITH_ACK)(UINT32 Device, UINT32 *Message, UINT32 Length,
                                               UINT32 *ReplyLength, UINT8 HostAddress,
                                               UINT8 MeAddress);
typedef EFI_STATUS(EFIAPI *HECI_QUERY_ME_MODE)(UINT32 *Mode);
typedef EFI_STATUS(EFIAPI *HECI_UNUSED)(void);
struct HECI_PROTOCOL {
  HECI_SEND_WITH_ACK SendWithAck;
  HECI_UNUSED Unused[7];
  HECI_QUERY_ME_MODE QueryMeMode;
};
static_assert(OFFSET_OF(HECI_PROTOCOL, QueryMeMode) == 64);
#define ME_MODE_NORMAL 0

// eMMC HS400 tuning, for the platform's eMMC block driver.
#pragma pack(push, 1)
struct EMMC_PARTITION_INFO {
  EFI_HANDLE Device; // carries EFI_BLOCK_IO_PROTOCOL
  EFI_LBA TestBlock;
  UINT8 Reserved10[4];
  UINT8 BusWidth; // the EXT_CSD BUS_WIDTH to restore when HS400 is left
};
struct EMMC_TUNING_RESULT {
  UINT8 Valid; // 1: tuning succeeded
  UINT8 RxStrobeDll;
  UINT8 TxDataDll;
};
#pragma pack(pop)
static_assert(OFFSET_OF(EMMC_PARTITION_INFO, TestBlock) == 8);
static_assert(OFFSET_OF(EMMC_PARTITION_INFO, BusWidth) == 0x14);
typedef EFI_STATUS(EFIAPI *EMMC_RUN_HS400_TUNING)(VOID *This, UINT8 Revision,
                                                  EMMC_PARTITION_INFO *Info,
                                                  EMMC_TUNING_RESULT *Result);
struct EMMC_TUNING_PROTOCOL {
  EMMC_RUN_HS400_TUNING RunEmmcHs400Tuning;
};
