// The chipset's stand-ins: policy tables, the boot-clear port, reset
// listeners, HECI and the management engine's reset helpers.
#include "emu/standins/ChipsetStandIns.h"

#include <cstring>

#include "emu/machine/Machine.h"
#include "emu/standins/Internal.h"
#include "tools/common/Hex.h"

namespace emu::standins {

namespace {

// Sizes of the blocks built below: each block's header fills its first bytes and its Fields fill
// the rest, cut off at this size.
constexpr uint16_t kHdAudioBlockSize = 0x24;
constexpr uint16_t kChipsetAcpiBlockSize = 0x20;
constexpr uint16_t kAuxPolicyBlockSize = 0x30;
// The reply written back over the message is four bytes, so SendWithAck refuses a message or reply
// room shorter than that.
constexpr uint32_t kReplyBytes = 4;

// Stamps each entry with the machine's virtual time in picoseconds, or 0 when no machine exists
// yet, as in a test that calls members directly.
void Log(const std::string &Text) {
  uint64_t Now = Machine::Exists() ? Machine::Current().Time().NowPs() : 0;
  ChipsetStandIns().Calls.push_back({Text, Now});
}

// One instantiation per listener slot; the Index in the text is the only thing that tells the
// listeners apart. A non-null Data is read as a full EFI_GUID, so it must point at 16 readable
// bytes.
template <uint32_t Index> void EFIAPI ListenerNotify(EFI_RESET_TYPE Type, VOID *Data) {
  std::string Text = "reset listener " + std::to_string(Index) + ": type " +
                     std::to_string((uint32_t)Type) + ", data ";
  if (Data == nullptr) {
    Text += "none";
  } else if (std::memcmp(Data, &gChipsetGlobalResetGuid, sizeof(EFI_GUID)) == 0) {
    Text += "global-reset guid";
  } else {
    Text += "other";
  }
  Log(Text);
}

constexpr RESET_CALLBACK_NOTIFY kListenerNotify[kMaxResetListeners] = {
    ListenerNotify<0>, ListenerNotify<1>, ListenerNotify<2>, ListenerNotify<3>};

// The arguments are logged before the checks, so refused calls appear in Calls too; the message
// bytes are added only once Length is known to be usable.
EFI_STATUS EFIAPI HeciSendWithAck(UINT32 Device, UINT32 *Message, UINT32 Length,
                                  UINT32 *ReplyLength, UINT8 HostAddress, UINT8 MeAddress) {
  ChipsetStandInState &S = ChipsetStandIns();
  std::string Text = "heci send: device " + std::to_string(Device) + ", length " +
                     std::to_string(Length) + ", reply length " +
                     (ReplyLength != nullptr ? std::to_string(*ReplyLength) : "none") + ", host " +
                     std::to_string(HostAddress) + ", me " + std::to_string(MeAddress);
  // The controller moves dwords: the buffer must be dword aligned, and it
  // receives the reply, so it must hold it.
  if (Message == nullptr || ReplyLength == nullptr || ((uintptr_t)Message & 3) != 0 ||
      *ReplyLength < kReplyBytes || Length < kReplyBytes) {
    Log(Text + ": refused");
    return EFI_INVALID_PARAMETER;
  }
  Text += ", message" + host::HexBytes((const uint8_t *)Message, Length, " ");
  Log(Text);
  // A configured SendStatus error comes back after logging, with the message and *ReplyLength left
  // untouched.
  if (EFI_ERROR(S.SendStatus))
    return S.SendStatus;
  std::memcpy(Message, &S.Config.HeciReply, kReplyBytes);
  *ReplyLength = kReplyBytes;
  return EFI_SUCCESS;
}

// Logged before the null check; a configured QueryMeModeStatus error wins over the board's mode,
// and *Mode is then left unwritten.
EFI_STATUS EFIAPI HeciQueryMeMode(UINT32 *Mode) {
  ChipsetStandInState &S = ChipsetStandIns();
  Log("heci query me mode");
  if (Mode == nullptr)
    return EFI_INVALID_PARAMETER;
  if (EFI_ERROR(S.QueryMeModeStatus))
    return S.QueryMeModeStatus;
  *Mode = S.Config.MeMode;
  return EFI_SUCCESS;
}

// Placed in every unused HECI slot, so a call through any of them is logged rather than jumping
// through a null pointer.
EFI_STATUS EFIAPI HeciUnused(void) {
  Log("heci unused member");
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI PreGlobalReset(void) {
  Log("pre-global-reset");
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI MeResetPrepare(void) {
  Log("me reset prepare");
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI MeResetPrepareUnused(void) {
  Log("me reset prepare: another member");
  return EFI_UNSUPPORTED;
}

// A block payload begins right after the block header, so Offset counts from the block's start.
// Example: with the 0x18-byte header, Offset 0x20 and Size 4 give 12 bytes, with the value at
// indexes 8 to 11. Offset must not lie inside the header.
std::vector<uint8_t> Fields(uint32_t Offset, const void *Value, size_t Size) {
  std::vector<uint8_t> F(Offset - sizeof(CONFIG_BLOCK_HEADER) + Size, 0);
  std::memcpy(F.data() + Offset - sizeof(CONFIG_BLOCK_HEADER), Value, Size);
  return F;
}

EFI_STATUS Install(const EFI_GUID *Guid, void *Interface) {
  EFI_HANDLE Handle = nullptr;
  EFI_STATUS Status = internal::InstallOnNewHandle(&Handle, Guid, Interface);
  if (Status == EFI_SUCCESS)
    ChipsetStandIns().Handles.push_back(Handle);
  return Status;
}

} // namespace

// The table header goes in last, because TotalSize is known only once every block has been
// appended. Example: a 0x24-byte header plus blocks of 0x24 and 0x20 gives TotalSize 0x68.
std::vector<uint8_t> BuildConfigBlockTable(const std::vector<ConfigBlock> &Blocks) {
  std::vector<uint8_t> T(sizeof(CONFIG_BLOCK_TABLE_HEADER), 0);
  for (const ConfigBlock &B : Blocks) {
    size_t Start = T.size();
    T.resize(Start + B.Size, 0);
    CONFIG_BLOCK_HEADER H = {1, B.Size, 0, B.Guid};
    std::memcpy(T.data() + Start, &H, std::min<size_t>(sizeof H, B.Size));
    size_t Room = B.Size > sizeof H ? B.Size - sizeof H : 0;
    if (Room != 0 && !B.Fields.empty())
      std::memcpy(T.data() + Start + sizeof H, B.Fields.data(), std::min(Room, B.Fields.size()));
  }
  CONFIG_BLOCK_TABLE_HEADER Header = {};
  Header.Revision = 1;
  Header.TotalSize = (uint16_t)T.size();
  Header.NumberOfBlocks = (uint16_t)Blocks.size();
  std::memcpy(T.data(), &Header, sizeof Header);
  return T;
}

// The member pointers are set once here, so ConfigureChipsetStandIns can replace Config and the
// tables without unhooking them.
ChipsetStandInState &ChipsetStandIns() {
  // Never destroyed: a run that ends by EndRun or exit may be inside a member.
  static ChipsetStandInState *State = [] {
    auto *S = new ChipsetStandInState;
    for (uint32_t I = 0; I < kMaxResetListeners; ++I)
      S->Listeners[I].Notify = kListenerNotify[I];
    S->Heci.SendWithAck = HeciSendWithAck;
    for (HECI_UNUSED &Member : S->Heci.Unused)
      Member = HeciUnused;
    S->Heci.QueryMeMode = HeciQueryMeMode;
    S->PreGlobalReset.PrepareGlobalReset = PreGlobalReset;
    for (ME_RESET_PREPARE_MEMBER &Member : S->MeResetPrepare.Unused)
      Member = MeResetPrepareUnused;
    S->MeResetPrepare.PrepareForReset = MeResetPrepare;
    return S;
  }();
  return *State;
}

void ConfigureChipsetStandIns(const ChipsetStandInConfig &Config) {
  ChipsetStandInState &S = ChipsetStandIns();
  S.Config = Config;
  S.Calls.clear();
  // Both fields go into one HD audio payload and are merged by OR. This relies on Mask being at
  // least as long as Audio, so the feature mask's offset must not come before the endpoint
  // selection's.
  std::vector<uint8_t> Audio = Fields(HD_AUDIO_ENDPOINT_SELECTION, &Config.HdAudioEndpoints, 4);
  std::vector<uint8_t> Mask = Fields(HD_AUDIO_FEATURE_MASK, &Config.HdAudioFeatures, 4);
  for (size_t I = 0; I < Audio.size(); ++I)
    Mask[I] |= Audio[I];
  std::vector<ConfigBlock> Blocks;
  if (Config.HdAudioBlock)
    Blocks.push_back({gHdAudioConfigBlockGuid, kHdAudioBlockSize, Mask});
  Blocks.push_back({gChipsetAcpiConfigBlockGuid, kChipsetAcpiBlockSize,
                    Fields(CHIPSET_ACPI_CONFIG_OPTIONS, &Config.ChipsetAcpiOptions, 1)});
  S.ChipsetPolicy = BuildConfigBlockTable(Blocks);
  // The aux table stores the address of S.AuxDword, which stays valid because the state is never
  // destroyed.
  S.AuxDword = Config.AuxPolicyDword.value_or(0);
  uint32_t *Pointer = &S.AuxDword;
  S.AuxPolicy =
      BuildConfigBlockTable({{gAuxPolicyBlockGuid, kAuxPolicyBlockSize,
                              Fields(AUX_POLICY_DWORD_POINTER, &Pointer, sizeof Pointer)}});
  // Port 0 when the board names none; the protocol is then not installed at all.
  S.BootClearPort.Port = Config.BootClearPort.value_or(0);
}

// Installed is set before any install, so a second call returns EFI_ALREADY_STARTED even after a
// partial failure. Note keeps the first failure but still goes on with the rest.
EFI_STATUS EFIAPI InstallChipsetStandIns(EFI_HANDLE, EFI_SYSTEM_TABLE *SystemTable) {
  EFI_STATUS Status = internal::BindSystemTable(SystemTable, false);
  if (Status != EFI_SUCCESS)
    return Status;
  ChipsetStandInState &S = ChipsetStandIns();
  if (S.Installed)
    return EFI_ALREADY_STARTED;
  S.Installed = true;
  const ChipsetStandInConfig &C = S.Config;
  EFI_STATUS First = EFI_SUCCESS;
  auto Note = [&](EFI_STATUS Result) {
    if (Result != EFI_SUCCESS && First == EFI_SUCCESS)
      First = Result;
  };
  Note(Install(&gChipsetPolicyProtocolGuid, S.ChipsetPolicy.data()));
  if (C.AuxPolicyDword)
    Note(Install(&gAuxPolicyProtocolGuid, S.AuxPolicy.data()));
  if (C.BootClearPort)
    Note(Install(&gBootClearPortProtocolGuid, &S.BootClearPort));
  // Capped at kMaxResetListeners, because each slot needs its own notify function.
  for (uint32_t I = 0; I < C.ResetListeners && I < kMaxResetListeners; ++I)
    Note(Install(&gResetCallbackProtocolGuid, &S.Listeners[I]));
  if (C.Heci)
    Note(Install(&gHeciProtocolGuid, &S.Heci));
  if (C.PreGlobalReset)
    Note(Install(&gPreGlobalResetProtocolGuid, &S.PreGlobalReset));
  if (C.MeResetPrepare)
    Note(Install(&gMeResetPrepareProtocolGuid, &S.MeResetPrepare));
  if (C.MeResetBypass)
    Note(Install(&gMeResetBypassProtocolGuid, &S.MeResetBypass));
  return First;
}

} // namespace emu::standins
