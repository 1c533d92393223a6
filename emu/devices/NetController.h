// The simulated network controller: a PCI function (NIC_VENDOR_ID) whose
// BAR 0 holds the registers of a 5/10-GbE controller that runs firmware on
// its own processor and on its PHY. It models what the driver's hardware
// layer meets: the power-on reset, soft resets with and without a boot
// loader, the boot status, the upload of controller and PHY firmware to a
// flashless controller (each dword checked against the build-time
// generator), the firmware's status words, its RAM behind a semaphore, the
// mailbox, the reset of its receive and transmit engines, the two DMA
// engines with their descriptor rings, and the Ethernet link (NetLink.h).
// Every other register is stored as written.
//
// The DMA engines reach memory only while bus mastering is on and only
// inside what the PCI bus mapped for the function (its DmaWindow); any
// other access is recorded as a fault and not performed. So is a driver's
// write to a descriptor the controller owns (from its head up to the tail).
//
//   emu::NetController &Nic = *emu::InstalledBoardDevices().Nic;
//   emu::NetControllerConfig C;
//   C.Mode = emu::NicBootMode::BootLoader;
//   Nic.PowerCycle(C);              // a new controller, as configured
//   Nic.Knobs().StuckAtDead = true; // the boot loader never answers
//   ... run the driver ...
//   Nic.Link().Inject(Frame);       // a frame for the receive engine
//   Nic.Knobs().TxPaused = true;    // sent frames wait ...
//   Nic.ResumeTransmit();           // ... until now
//   EXPECT_TRUE(Nic.Faults().empty());
//
// Times are virtual: the controller's answers are machine events.
#pragma once
#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "emu/devices/NetLink.h"
#include "emu/devices/PciBarFunction.h"
#include "hw/NicDescriptors.h"
#include "hw/NicFirmwareLayout.h"
#include "hw/NicRegisters.h"

namespace emu {

class Machine;

constexpr uint64_t kNicBarSize = 0x10000;

// Where the controller's firmware comes from after a reset.
enum class NicBootMode {
  Flash,      // its own flash, without a boot loader
  BootLoader, // its flash, through a boot loader
  Flashless,  // the driver uploads it through the boot loader
};

const char *NicBootModeName(NicBootMode Mode);

struct NetControllerConfig {
  bool Present = true; // the board has the controller at all
  uint8_t Bus = 0;
  uint8_t Device = 3;
  uint8_t Function = 0;
  uint16_t DeviceId = 0x07B1;
  uint16_t SubsystemVendorId = NIC_VENDOR_ID;
  uint16_t SubsystemId = 0x0001;
  NicBootMode Mode = NicBootMode::Flashless;
  uint8_t FirmwareMajor = 2; // of the firmware once it runs (0: it never reports one)
  // MAC sources: the identity data in firmware RAM, and register 0x0014
  // (bits 0-15 feed the driver's fallback address with 0x0370's).
  std::array<uint8_t, 6> FirmwareMac = {0x00, 0x1D, 0x6A, 0x4E, 0x31, 0x07};
  uint32_t MacFeed = 0x00004E31;
  bool LinkUp = true;
  // A flashless controller's PHY keeps the firmware it was given, across
  // soft resets; this says whether it has one at power-on. The PHY of the
  // other modes loads its own.
  bool PhyHasFirmware = false;
  uint32_t LinkCapabilities = 0x0F20; // mailbox dword 33
  // How long the controller takes, in picoseconds of virtual time.
  uint64_t OutOfResetPs = 100'000'000;       // power-on reset: 100 us
  uint64_t HardResetPs = 5'000'000'000;      // the reset without boot loader: 5 ms
  uint64_t BootStatusPs = 20'000'000'000;    // the boot loader's answer after a restart
  uint64_t FirmwareStartPs = 40'000'000'000; // firmware from flash runs
  uint64_t MailboxPs = 2'000'000'000;        // the mailbox address appears
  uint64_t PhyRequestPs = 1'000'000'000;     // a PHY without firmware asks for it
  uint64_t PhyStartPs = 3'000'000'000;       // an uploaded PHY firmware starts
  uint64_t AnswerPs = 20'000'000;            // an upload chunk is answered
  uint64_t EngineResetPs = 1'500'000'000;    // the receive and transmit engines' reset
  uint32_t FwRamBusyReads = 2;               // reads a firmware-RAM read stays busy
  // The wire: the host at its other end, and frames the board scripts, each
  // due its delay after the receive engine is first enabled.
  NetLinkPeer Peer;
  std::vector<std::pair<uint64_t, std::vector<uint8_t>>> LinkFrames;
};

// Misbehaviour a test asks for; read when the controller acts, so set them
// before the driver runs.
struct NetControllerKnobs {
  bool StuckInReset = false; // never leaves the power-on reset
  bool StuckAtDead = false;  // the boot loader never answers a restart
  int64_t RefuseChunk = -1;  // this upload chunk (0-based, all phases) is answered 0x66666666
  int64_t SilentChunk = -1;  // this upload chunk is never answered
  uint32_t PhyStartAnswer = 0x55555555; // answer to the PHY start command
  bool VersionNever = false;            // the firmware runs but reports no version
  bool MailboxNever = false;            // the mailbox address stays 0
  uint64_t SemaphoreBusyReads = 0;      // reads that find the firmware-RAM semaphore taken
  bool EngineResetStuck = false;        // the engine reset never completes
  bool TxPaused = false;                // queued frames wait for ResumeTransmit
};
// SemaphoreBusyReads value for a semaphore the firmware never gives up.
constexpr uint64_t kSemaphoreHeldForever = UINT64_MAX;

struct NicRegisterWrite {
  uint32_t Offset;
  uint32_t Value;
  uint64_t TimePs;
};

struct NicUploadChunk {
  bool Phy;                        // a PHY chunk (else a controller chunk)
  uint32_t Address;                // device address of its first dword
  uint32_t Count;                  // dwords
  NIC_FIRMWARE_SECTION_ID Section; // of its first dword; NicFirmwareSectionCount: none
  bool Intact;                     // every dword where and as the generator says
  uint64_t TimePs;
};

class NetController : public PciBarFunction {
public:
  // Adds the function to the machine's configuration space; the power-on
  // reset starts now.
  NetController(Machine &M, const NetControllerConfig &Config);
  ~NetController() override;

  // Power-on again with Config: the controller's state and its records
  // (writes, chunks, faults, knobs) start afresh; the PCI location stays.
  void PowerCycle(const NetControllerConfig &Config);

  const NetControllerConfig &Config() const { return Config_; }
  NetControllerKnobs &Knobs() { return Knobs_; }

  // The link: 0x036C above 0xFFFF and 0x0370 bit 10 while up.
  void SetLink(bool Up);
  // Raw status words, for cases the link switch does not give.
  void SetLinkWords(uint32_t V1, uint32_t V2);
  void SetMacFeed(uint32_t Value) { MacFeed_ = Value; }
  // Mailbox dwords (heartbeat 1 excepted: it counts milliseconds of
  // running firmware).
  void SetMailboxDword(uint32_t Index, uint32_t Value);

  // What happened, oldest first.
  const std::vector<NicRegisterWrite> &Writes() const { return Writes_; }
  const std::vector<NicUploadChunk> &Chunks() const { return Chunks_; }
  // Things the driver did that the hardware does not allow, in words.
  const std::vector<std::string> &Faults() const { return Faults_; }
  // Forgets the writes and chunks seen so far (long runs keep them short).
  void ClearRecords() {
    Writes_.clear();
    Chunks_.clear();
  }

  // The wire, with the capture and the peer.
  NetLink &Link() { return Link_; }
  // Sends what the transmit ring holds, after TxPaused held it back.
  void ResumeTransmit();
  // The engines' heads: the next descriptor each will use.
  uint32_t RxHead() const { return Rx_.Head; }
  uint32_t TxHead() const { return Tx_.Head; }

  bool FirmwareRunning() const { return Running_; }
  bool PhyHasFirmware() const { return PhyHasFirmware_; }
  uint32_t PhyStatus() const { return PhyStatus_; }
  // The register as the driver would read it, without side effects.
  uint32_t Peek(uint32_t Offset) const;

  // Firmware RAM layout.
  static constexpr uint32_t kMailboxV2 = 0x4000;    // reported at 0x0360
  static constexpr uint32_t kIdentityBase = 0x8000; // reported at 0x0364
  static constexpr uint32_t kMailboxDwords = 53;
  // Receive counters in the mailbox: frames written with a good status and
  // with an error status; frames dropped for want of a descriptor (or with
  // the engine off), and for a DMA the controller could not do.
  static constexpr uint32_t kRxGoodDword = 3;
  static constexpr uint32_t kRxErrorDword = 4;
  static constexpr uint32_t kRxNoDescriptorDword = 13;
  static constexpr uint32_t kRxDmaFailedDword = 15;

  uint64_t BarRead(int Bar, uint64_t Offset, uint8_t Width) override;
  void BarWrite(int Bar, uint64_t Offset, uint8_t Width, uint64_t Value) override;

private:
  enum class Phase { Idle, Controller, Phy };

  // A descriptor ring of one DMA engine: its registers, its head, and the
  // descriptors it owns as they were when it took them.
  struct Ring {
    const char *Name;
    uint32_t BaseLow, BaseHigh, Control, Tail;
    uint32_t Head = 0;
    std::map<uint32_t, std::array<uint8_t, NIC_DESCRIPTOR_SIZE>> Owned;
  };

  uint32_t Read32(uint32_t Offset);
  void Write32(uint32_t Offset, uint32_t Value);
  void Fault(const std::string &What);
  void After(uint64_t DelayPs, void (NetController::*Action)());
  void SetIdentity();

  void OutOfReset();
  void RequestReset();
  void BootControl(uint32_t Value);
  void LoaderAnswers();
  void UploadedFirmwareStarts();
  void HardResetDone();
  void StartFirmware();
  void StopFirmware();
  void ShowMailbox();
  void PhyAsks();
  void PhyStarted();

  void UploadCommand(uint32_t Value);
  bool CheckChunk(uint32_t Count, bool Phy);
  void Answer(uint32_t Word, uint64_t DelayPs);
  void ClearUpload(bool Phy);
  bool ControllerIntact() const;
  bool PhyIntact() const;
  uint32_t FwRamRead(uint32_t Address) const;

  // DMA engines (NetControllerDma.cpp).
  void EngineResetDone();
  void ResetEngines();
  uint64_t RingBase(const Ring &R) const;
  uint32_t RingSize(const Ring &R) const;
  bool RingEnabled(const Ring &R) const;
  uint8_t *Dma(uint64_t Address, uint64_t Length, const char *What);
  void TakeOwnership(Ring &R);
  void CheckOwned(Ring &R);
  void CheckOwnedDescriptors();
  void RingControlWritten(Ring &R, uint32_t Old);
  bool ReceiveFrame(const std::vector<uint8_t> &Frame, uint16_t ErrorBits);
  void Transmit();

  Machine &M_;
  NetControllerConfig Config_;
  NetControllerKnobs Knobs_;
  uint64_t Generation_ = 0; // events of an earlier state are dropped
  std::vector<uint32_t> Regs_;

  bool InReset_ = true;
  bool HardReset_ = false;
  bool LoaderArmed_ = false;
  bool Running_ = false;
  uint64_t RunningSincePs_ = 0;
  bool MailboxShown_ = false;
  Phase Phase_ = Phase::Idle;
  uint32_t UploadAddress_ = 0;
  uint64_t ChunksSeen_ = 0;
  // Per section: which dwords arrived, how many, and whether any was wrong.
  std::vector<bool> Received_[NicFirmwareSectionCount];
  uint32_t ReceivedCount_[NicFirmwareSectionCount] = {};
  bool Corrupt_[NicFirmwareSectionCount] = {};
  bool Stray_[2] = {}; // controller, PHY: a dword outside every section
  bool PhyHasFirmware_ = false;
  uint32_t PhyStatus_ = 0;

  bool SemaphoreHeld_ = false;
  uint32_t RamAddress_ = 0;
  uint32_t RamData_ = 0;
  uint32_t RamBusy_ = 0;
  std::array<uint32_t, kMailboxDwords> Mailbox_ = {};

  uint32_t MacFeed_ = 0;
  uint32_t LinkV1_ = 0;
  uint32_t LinkV2_ = 0;

  Ring Rx_;
  Ring Tx_;
  bool LinkFramesSent_ = false; // the board's frames are on their way
  NetLink Link_;

  std::vector<NicRegisterWrite> Writes_;
  std::vector<NicUploadChunk> Chunks_;
  std::vector<std::string> Faults_;
};

} // namespace emu
