// The SMC: its key store (commands, faults, observers), the mailbox (where
// it answers, the status cycle, delays, abort and faults), the legacy
// ports' handshake, the board's keys, and the panic-log sink.
#include <gtest/gtest.h>

#include <zlib.h>

#include <cstring>

#include "SmcKey.h"
#include "emu/tests/DeviceTestSupport.h"

namespace emu {
namespace {

using namespace emu::test;

// The four-character key names the tests use, packed once by SmcKeyName into the 32-bit form that
// the store, the mailbox and the legacy handshake all take.
constexpr uint32_t kStdk = SmcKeyName("STDK"), kLgpb = SmcKeyName("LGPB"),
                   kLgpd = SmcKeyName("LGPD"), kLgpe = SmcKeyName("LGPE"),
                   kZdbg = SmcKeyName("zDBG"), kTest = SmcKeyName("TEST");

// Define refuses a value of 0 bytes and one of 121 bytes, and a refused Define leaves no key
// behind (Has stays false), while 120 bytes is accepted.
TEST(SmcKeyStore, CommandsAnswerWithTheSmcsResultCodes) {
  SmcKeyStore Keys;
  EXPECT_FALSE(Keys.Define(kTest, SmcKeyName("ui8 "), {}));
  EXPECT_FALSE(Keys.Define(kTest, SmcKeyName("ch8*"), std::vector<uint8_t>(121)));
  EXPECT_FALSE(Keys.Has(kTest));
  ASSERT_TRUE(Keys.Define(kTest, SmcKeyName("ch8*"), std::vector<uint8_t>(120, 7)));
  // Writable=false is why the 2-byte write below is refused with kSmcBadArgument and why Info
  // reports only kSmcAttributeRead for STDK.
  ASSERT_TRUE(Keys.Define(kStdk, SmcKeyName("ui16"), {1, 0}, /*Writable=*/false));

  std::vector<uint8_t> Value;
  EXPECT_EQ(Keys.Read(kTest, &Value), kSmcSuccess);
  EXPECT_EQ(Value, std::vector<uint8_t>(120, 7));
  EXPECT_EQ(Keys.Read(kLgpb, &Value), kSmcNoSuchKey);
  // A failed read clears the output vector rather than leaving the 120 bytes from the read before
  // it.
  EXPECT_TRUE(Value.empty());

  const uint8_t Two[2] = {5, 6};
  EXPECT_EQ(Keys.Write(kStdk, Two, 2), kSmcBadArgument); // read-only
  // A write must match the defined length exactly, so 2 bytes to the 120-byte TEST key is refused
  // even though TEST is writable.
  EXPECT_EQ(Keys.Write(kTest, Two, 2), kSmcBadArgument); // not its length
  EXPECT_EQ(Keys.Write(kLgpb, Two, 1), kSmcNoSuchKey);
  EXPECT_EQ(Keys.Value(kStdk), (std::vector<uint8_t>{1, 0}));

  SmcKeyValue Info;
  EXPECT_EQ(Keys.Info(kStdk, &Info), kSmcSuccess);
  EXPECT_EQ(Info.Type, SmcKeyName("ui16"));
  EXPECT_EQ(Info.Value.size(), 2u);
  EXPECT_EQ(Info.Attribute, kSmcAttributeRead);

  // A fault answers every command on its key until cleared.
  Keys.FailKey(kStdk, 0x87);
  // While the fault is set, its code (0x87 here) is returned unchanged by both Read and Info, so
  // callers see it as a result code.
  EXPECT_EQ(Keys.Read(kStdk, &Value), 0x87);
  EXPECT_EQ(Keys.Info(kStdk, &Info), 0x87);
  Keys.ClearFault(kStdk);
  EXPECT_EQ(Keys.Read(kStdk, &Value), kSmcSuccess);

  // Observers see accepted writes only; the log has every command.
  std::vector<std::pair<uint32_t, std::vector<uint8_t>>> Seen;
  // The observer gets the key name and the whole accepted value; the refused STDK write after it
  // never reaches the callback.
  Keys.OnWrite([&](uint32_t Name, const std::vector<uint8_t> &V) { Seen.emplace_back(Name, V); });
  // Emptying the log first means it holds exactly the two writes that follow: index 0 the accepted
  // TEST write, index 1 the refused STDK write.
  Keys.ClearLog();
  std::vector<uint8_t> Full(120, 9);
  EXPECT_EQ(Keys.Write(kTest, Full.data(), Full.size()), kSmcSuccess);
  EXPECT_EQ(Keys.Write(kStdk, Two, 2), kSmcBadArgument);
  ASSERT_EQ(Seen.size(), 1u);
  EXPECT_EQ(Seen[0].first, kTest);
  EXPECT_EQ(Seen[0].second, Full);
  ASSERT_EQ(Keys.Log().size(), 2u);
  EXPECT_EQ(Keys.Log()[1].Op, SmcOp::Write);
  EXPECT_EQ(Keys.Log()[1].Name, kStdk);
  EXPECT_EQ(Keys.Log()[1].Result, kSmcBadArgument);
  // With the limit at 1, the log keeps only the newest entry, so after one more command it holds
  // the Read and not either write.
  Keys.SetLogLimit(1);
  Keys.Read(kTest, &Value);
  ASSERT_EQ(Keys.Log().size(), 1u);
  EXPECT_EQ(Keys.Log()[0].Op, SmcOp::Read);
  EXPECT_EQ(SmcKeyText(SmcKeyName("zDBG")), "zDBG");
}

// ---- Mailbox ---------------------------------------------------------------------

// The mailbox's registers: data from 0x00, the key at 0x78-0x7B, command
// and result at 0x7F, status at 0x4005.
struct Mailbox {
  // The physical address of the mailbox window; every register offset in the methods below is
  // added to it.
  uint64_t Base;
  uint8_t Status() { return (uint8_t)MmioIn(Base + 0x4005, 1); }
  void SetKey(uint32_t Key) {
    // The most significant byte of Key goes to offset 0x78 and the least significant to 0x7B.
    for (int I = 0; I < 4; ++I)
      MmioOut(Base + 0x78 + I, (uint8_t)(Key >> (24 - 8 * I)), 1);
  }
  void Command(uint8_t C) { MmioOut(Base + 0x7F, C, 1); }
  // Offset 0x7F is the command when written and the result when read; reading it is what takes the
  // status from DONE back to IDLE.
  uint8_t Result() { return (uint8_t)MmioIn(Base + 0x7F, 1); }
  uint8_t Data(unsigned I) { return (uint8_t)MmioIn(Base + I, 1); }
};

// As the cases show, a low byte of 1 puts the mailbox at 0xFE0B0000, and 0 or 2 puts it at
// 0xFEF00000; the upper bytes of 0x101 are ignored.
TEST(SmcMailbox, AnswersOnlyWhereTheFlashByteSelects) {
  struct Case {
    std::optional<uint64_t> Selector;
    uint64_t Answers, Silent;
  };
  const Case Cases[] = {
      {std::nullopt, 0xFE0B0000, 0xFEF00000}, // the board's default
      {1, 0xFE0B0000, 0xFEF00000},
      {0, 0xFEF00000, 0xFE0B0000},
      {0x101, 0xFE0B0000, 0xFEF00000}, // the low byte decides
      {2, 0xFEF00000, 0xFE0B0000},
  };
  Machine::Create();
  Board B;
  BoardDevices &D = InstallBoardDevices(Machine::Current(), B);
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Selector.value_or(~0ULL));
    D.Flash->ProgramQword(0xFFFFFF90, C.Selector.value_or(1));
    Mailbox Live{C.Answers}, Dead{C.Silent};
    EXPECT_EQ(Live.Status(), SMC_STATUS_IDLE);
    // The unselected window reads SMC_STATUS_ABSENT both before and after a command is written to
    // it, so it takes no commands.
    EXPECT_EQ(Dead.Status(), SMC_STATUS_ABSENT);
    Dead.SetKey(kStdk);
    Dead.Command(SMC_COMMAND_READ);
    EXPECT_EQ(Dead.Status(), SMC_STATUS_ABSENT);
    Live.SetKey(kStdk);
    Live.Command(SMC_COMMAND_READ);
    // With this board's default delay, the read is already DONE at the very next status read.
    EXPECT_EQ(Live.Status(), SMC_STATUS_DONE);
    EXPECT_EQ(Live.Result(), kSmcSuccess);
    EXPECT_EQ(Live.Status(), SMC_STATUS_IDLE);
  }
  // Without its mailbox, nowhere answers.
  D.Smc->Faults().NoMailbox = true;
  // With NoMailbox set, even the selected address reads ABSENT, and a 4-byte read there returns
  // all ones.
  EXPECT_EQ(Mailbox{0xFE0B0000}.Status(), SMC_STATUS_ABSENT);
  EXPECT_EQ(MmioIn(0xFE0B0000, 4), 0xFFFFFFFFu);
}

TEST(SmcMailbox, CommandsCompleteAfterTheBoardsDelay) {
  Board B;
  B.SmcCommandDelayUs = 300;
  BoardDevices &D = PowerOn(B);
  Mailbox Mb{0xFE0B0000};

  // Key info: type, length and attribute in the data bytes.
  Mb.SetKey(kStdk);
  uint64_t Start = NowPs();
  Mb.Command(SMC_COMMAND_INFO);
  EXPECT_EQ(Mb.Status(), SMC_STATUS_BUSY);
  // This second command arrives while the first is still BUSY and is dropped; the data read later
  // is still INFO's.
  Mb.Command(SMC_COMMAND_READ); // lost while busy
  // The port accesses since Start already cost virtual time, so this waits until one picosecond
  // before the 300 µs mark; DONE must still be clear there.
  Wait(300 * kPsPerUs - (NowPs() - Start) - 1);
  EXPECT_EQ(Mb.Status() & SMC_STATUS_DONE, 0);
  // One more microsecond passes the 300 µs mark, so the INFO command has now completed.
  Wait(kPsPerUs);
  EXPECT_EQ(Mb.Status(), SMC_STATUS_DONE);
  EXPECT_EQ(Mb.Status(), SMC_STATUS_DONE); // until the result is read
  EXPECT_EQ(Mb.Result(), kSmcSuccess);
  EXPECT_EQ(Mb.Status(), SMC_STATUS_IDLE);
  // INFO's data layout: the four type bytes, the length as two bytes with the high byte first ({0,
  // 2} is 2), then the attribute byte.
  const uint8_t Ui16[] = {'u', 'i', '1', '6', 0, 2, kSmcAttributeRead};
  for (unsigned I = 0; I < sizeof Ui16; ++I)
    EXPECT_EQ(Mb.Data(I), Ui16[I]) << I;

  // A write: the length register says how many data bytes.
  Mb.SetKey(kZdbg);
  // Data byte 0 holds the value and length register 0x7D holds 1, so the write stores the single
  // byte {2} in zDBG.
  MmioOut(0xFE0B0000, 2, 1);
  MmioOut(0xFE0B007D, 1, 1);
  Mb.Command(SMC_COMMAND_WRITE);
  Wait(300 * kPsPerUs);
  EXPECT_EQ(Mb.Result(), kSmcSuccess);
  EXPECT_EQ(D.SmcKeys->Value(kZdbg), (std::vector<uint8_t>{2}));
  // Lengths 0 and 121, and a key it lacks.
  for (uint8_t Length : {0, 121}) {
    // The key is still zDBG, whose value is 1 byte; both an empty write and one of 121 bytes are
    // answered with kSmcBadArgument.
    MmioOut(0xFE0B007D, Length, 1);
    Mb.Command(SMC_COMMAND_WRITE);
    Wait(300 * kPsPerUs);
    EXPECT_EQ(Mb.Result(), kSmcBadArgument);
  }
  Mb.SetKey(SmcKeyName("MOJO"));
  Mb.Command(SMC_COMMAND_READ);
  Wait(300 * kPsPerUs);
  EXPECT_EQ(Mb.Result(), kSmcNoSuchKey);

  // Abort ends a running command at once: done, result 0.
  Mb.SetKey(kStdk);
  // STDK is selected again because the key register still holds MOJO from the previous command.
  Mb.Command(SMC_COMMAND_READ);
  EXPECT_EQ(Mb.Status(), SMC_STATUS_BUSY);
  // An abort during BUSY gives DONE at once with result 0.
  Mb.Command(SMC_COMMAND_ABORT);
  EXPECT_EQ(Mb.Status(), SMC_STATUS_DONE);
  EXPECT_EQ(Mb.Result(), kSmcSuccess);
  // A millisecond is well past the 300 µs delay, so the status staying IDLE shows the aborted READ
  // never raises DONE again.
  Wait(kPsPerMs); // the aborted command never completes
  EXPECT_EQ(Mb.Status(), SMC_STATUS_IDLE);
}

TEST(SmcMailbox, StuckStatusTakesNothingNotEvenAnAbort) {
  Board B;
  B.SmcStuckStatus = 0x50;
  BoardDevices &D = PowerOn(B);
  Mailbox Mb{0xFE0B0000};
  EXPECT_EQ(Mb.Status(), 0x50);
  Mb.Command(SMC_COMMAND_ABORT);
  Wait(kPsPerSecond);
  EXPECT_EQ(Mb.Status(), 0x50);
  Mb.Result();
  EXPECT_EQ(Mb.Status(), 0x50);
  // The abort is still counted as one mailbox command, although it changed nothing.
  EXPECT_EQ(D.Smc->MailboxCommands(), 1u);
}

// ---- Legacy ports ------------------------------------------------------------------

// The legacy handshake as the firmware's library polls it: each wait is
// up to 1000 polls 100 microseconds apart.
struct Legacy {
  // The masked bits of the command port are checked before each 100 µs wait, so a wait that fails
  // has cost about 100 ms of virtual time; the unknown-key test depends on this.
  bool WaitFor(uint8_t Mask, uint8_t Value) {
    for (int I = 0; I < 1000; ++I) {
      if ((In(SMC_PORT_COMMAND) & Mask) == Value)
        return true;
      Wait(100 * kPsPerUs);
    }
    return false;
  }
  // The command is written only once the input buffer is empty, and the rising BUSY bit is taken
  // as its acknowledgment.
  bool Command(uint8_t C) {
    if (!WaitFor(SMC_PORT_INPUT_FULL, 0))
      return false;
    Out(SMC_PORT_COMMAND, C);
    return WaitFor(SMC_PORT_BUSY, SMC_PORT_BUSY);
  }
  // The key's four bytes go out most significant first, and each waits for the input buffer to
  // drain.
  bool Key(uint32_t K) {
    for (int I = 0; I < 4; ++I) {
      if (!WaitFor(SMC_PORT_INPUT_FULL, 0))
        return false;
      Out(SMC_PORT_DATA, (uint8_t)(K >> (24 - 8 * I)));
    }
    return true;
  }
  // A byte is taken only while both BUSY and DATA_READY are set, and BUSY must still be set
  // afterward for the exchange to continue.
  bool ReadByte(uint8_t *B) {
    if (!WaitFor(SMC_PORT_BUSY, SMC_PORT_BUSY) ||
        !WaitFor(SMC_PORT_DATA_READY, SMC_PORT_DATA_READY))
      return false;
    *B = (uint8_t)In(SMC_PORT_DATA);
    return WaitFor(SMC_PORT_BUSY, SMC_PORT_BUSY);
  }
  // Each step must succeed in turn: idle, READ command, key, the requested byte count, then Size
  // bytes; the read is complete only when BUSY drops.
  bool Read(uint32_t K, uint8_t Size, std::vector<uint8_t> *Out) {
    if (!WaitFor(SMC_PORT_BUSY, 0) || !Command(SMC_COMMAND_READ) || !Key(K) ||
        !WaitFor(SMC_PORT_INPUT_FULL, 0))
      return false;
    // The parameter named Out hides the free function Out here, so the port write has to be
    // qualified.
    emu::test::Out(SMC_PORT_DATA, Size);
    Out->assign(Size, 0);
    for (uint8_t I = 0; I < Size; ++I)
      if (!ReadByte(&(*Out)[I]))
        return false;
    return WaitFor(SMC_PORT_BUSY, 0);
  }
  bool Write(uint32_t K, const std::vector<uint8_t> &Data) {
    if (!WaitFor(SMC_PORT_BUSY, 0) || !Command(SMC_COMMAND_WRITE) ||
        !WaitFor(SMC_PORT_BUSY, SMC_PORT_BUSY) || !Key(K) || !WaitFor(SMC_PORT_INPUT_FULL, 0))
      return false;
    // The length byte is Data.size() cast to uint8_t, so a vector of more than 255 bytes would
    // send a wrapped count.
    Out(SMC_PORT_DATA, (uint8_t)Data.size());
    for (uint8_t B : Data) {
      if (!WaitFor(SMC_PORT_INPUT_FULL, 0))
        return false;
      Out(SMC_PORT_DATA, B);
    }
    return WaitFor(SMC_PORT_BUSY, 0);
  }
  // Unlike Read, no count is sent; six bytes come back: the length byte, four type bytes and the
  // attribute.
  bool Info(uint32_t K, std::vector<uint8_t> *Out) {
    if (!WaitFor(SMC_PORT_BUSY, 0) || !Command(SMC_COMMAND_INFO) || !Key(K))
      return false;
    Out->assign(6, 0);
    for (uint8_t &B : *Out)
      if (!ReadByte(&B))
        return false;
    return WaitFor(SMC_PORT_BUSY, 0);
  }
};

TEST(SmcLegacy, HandshakeServesTheKeyStore) {
  BoardDevices &D = PowerOn();
  D.SmcKeys->Define(kTest, SmcKeyName("ch8*"), {1, 2, 3, 4});
  Legacy L;
  std::vector<uint8_t> V;
  ASSERT_TRUE(L.Read(kTest, 4, &V));
  EXPECT_EQ(V, (std::vector<uint8_t>{1, 2, 3, 4}));
  // Asking for 2 bytes of the 4-byte key returns its first two.
  ASSERT_TRUE(L.Read(kTest, 2, &V)); // as many bytes as asked for
  EXPECT_EQ(V, (std::vector<uint8_t>{1, 2}));
  ASSERT_TRUE(L.Write(kTest, {9, 8, 7, 6}));
  EXPECT_EQ(D.SmcKeys->Value(kTest), (std::vector<uint8_t>{9, 8, 7, 6}));
  ASSERT_TRUE(L.Info(kStdk, &V));
  EXPECT_EQ(V, (std::vector<uint8_t>{2, 'u', 'i', '1', '6', kSmcAttributeRead}));
  // The SMC stays busy a little after the last byte, then is idle.
  EXPECT_EQ(In(SMC_PORT_COMMAND), 0u);
}

// After an unknown key, the SMC leaves BUSY and INPUT_FULL set, so the caller's next wait fails;
// the SMC takes commands again only after kSmcLegacyStallPs.
TEST(SmcLegacy, UnknownKeyTakesNothingAfterItUntilTheSmcGivesUp) {
  BoardDevices &D = PowerOn();
  Legacy L;
  for (int Op = 0; Op < 3; ++Op) {
    SCOPED_TRACE(Op);
    std::vector<uint8_t> V;
    uint64_t Start = NowPs();
    bool Ok = Op == 0   ? L.Read(SmcKeyName("NONE"), 1, &V)
              : Op == 1 ? L.Write(SmcKeyName("NONE"), {1})
                        : L.Info(SmcKeyName("NONE"), &V);
    EXPECT_FALSE(Ok);
    EXPECT_GE(NowPs() - Start, 100 * kPsPerMs); // one whole wait failed
    EXPECT_EQ(In(SMC_PORT_COMMAND) & (SMC_PORT_BUSY | SMC_PORT_INPUT_FULL),
              SMC_PORT_BUSY | SMC_PORT_INPUT_FULL);
    // Long after the caller gave up, the SMC takes commands again.
    Wait(kSmcLegacyStallPs);
    ASSERT_TRUE(L.Read(kStdk, 2, &V));
  }
  // A key that fails answers like one the SMC lacks.
  D.SmcKeys->FailKey(kStdk, kSmcNoSuchKey);
  std::vector<uint8_t> V;
  // Failing the key with kSmcNoSuchKey makes a defined key fail the handshake in the same way as a
  // missing one.
  EXPECT_FALSE(L.Read(kStdk, 2, &V));
}

TEST(SmcLegacy, SilentPortsReadAllOnes) {
  Board B;
  B.SmcLegacy = false;
  PowerOn(B);
  EXPECT_EQ(In(SMC_PORT_COMMAND), 0xFFu);
  Out(SMC_PORT_COMMAND, SMC_COMMAND_READ);
  EXPECT_EQ(In(SMC_PORT_DATA), 0xFFu);
  std::vector<uint8_t> V;
  // The port reads 0xFF, so BUSY reads as set and the first wait, for BUSY to clear, fails.
  EXPECT_FALSE(Legacy{}.Read(kStdk, 2, &V));
}

// ---- The board's keys -----------------------------------------------------------------

TEST(SmcBoard, DefaultKeysThenRemovalsThenDefinitions) {
  // SmcNoKey removes LGPE from the defaults, and SmcKey gives the name, type, value bytes in hex
  // and an optional ro; STDK's "0300" becomes {3, 0}.
  Board B;
  std::string Error;
  ASSERT_TRUE(ParseBoard("SmcNoKey = LGPE\nSmcKey = STDK ui16 0300 ro\nSmcKey = MOJO ui8 00\n",
                         "smc", &B, &Error))
      << Error;
  BoardDevices &D = PowerOn(B);
  SmcKeyStore &K = *D.SmcKeys;
  // LDKN was not named in the text, so it keeps its default value {2}.
  EXPECT_EQ(K.Value(SmcKeyName("LDKN")), (std::vector<uint8_t>{2}));
  EXPECT_EQ(K.Value(kStdk), (std::vector<uint8_t>{3, 0}));
  EXPECT_EQ(K.Value(SmcKeyName("MOJO")), (std::vector<uint8_t>{0}));
  EXPECT_TRUE(K.Has(kZdbg));
  EXPECT_TRUE(K.Has(SmcKeyName("SCIL")));
  EXPECT_TRUE(K.Has(kLgpb));
  EXPECT_EQ(K.Find(kLgpd)->Value.size(), 113u);
  EXPECT_FALSE(K.Has(kLgpe));
}

// ---- Panic-log sink --------------------------------------------------------------------

std::vector<uint8_t> Chunk(uint8_t Fill, uint8_t Trailer) {
  // Fills a full-size chunk with Fill and puts the trailer byte at offset SMC_PANIC_CHUNK_DATA.
  std::vector<uint8_t> C(SMC_PANIC_CHUNK_SIZE, Fill);
  C[SMC_PANIC_CHUNK_DATA] = Trailer;
  return C;
}

// ASSERT_EQ in a void helper only ends the helper; the test keeps running and the failure is still
// recorded.
void Put(SmcKeyStore &K, uint32_t Name, const std::vector<uint8_t> &V) {
  ASSERT_EQ(K.Write(Name, V.data(), V.size()), kSmcSuccess);
}

TEST(PanicLogSink, StreamsBeginAtLgpbAndEndShortAtLgpeOrAtTheNextLgpb) {
  SmcKeyStore K;
  DefineDefaultSmcKeys(K);
  PanicLogSink Sink(K);
  // An LGPD write with no stream open is counted as stray and not stored.
  Put(K, kLgpd, Chunk(1, 0x70)); // no stream open
  EXPECT_EQ(Sink.StrayChunks(), 1u);

  // Two full chunks and a last one of 80 bytes: trailer (16 - 80) mod 256.
  Put(K, kLgpb, {1});
  Put(K, kLgpd, Chunk(1, 0x70));
  Put(K, kLgpd, Chunk(2, 0x70));
  EXPECT_TRUE(Sink.Open());
  Put(K, kLgpd, Chunk(3, 0xC0));
  // The short chunk closes the stream on its own, before LGPE is written: (16 - 0xC0) mod 256 = 16
  // - 192 + 256 = 80 bytes.
  EXPECT_FALSE(Sink.Open());
  Put(K, kLgpe, {1});
  ASSERT_EQ(Sink.Streams().size(), 1u);
  const PanicStream &S = Sink.Streams()[0];
  EXPECT_EQ(S.End, PanicStreamEnd::ShortChunk);
  EXPECT_EQ(S.Chunks, 3u);
  // The chunks are joined in order: 224 bytes from the two full chunks plus 80, with byte 223 the
  // last of chunk 2 and byte 224 the first of chunk 3.
  EXPECT_EQ(S.Bytes.size(), 112u * 2 + 80);
  EXPECT_EQ(S.Bytes[223], 2);
  EXPECT_EQ(S.Bytes[224], 3);
  EXPECT_EQ(S.Trailers, (std::vector<uint8_t>{0x70, 0x70, 0xC0}));

  // Ended by LGPE, and by the next LGPB (which opens the next stream).
  Put(K, kLgpb, {1});
  Put(K, kLgpd, Chunk(4, 0x70));
  Put(K, kLgpe, {1});
  Put(K, kLgpb, {1});
  Put(K, kLgpd, Chunk(5, 0x70));
  // An LGPB of 0 ends the open stream as NextLgpb without opening a new one, so the chunk that
  // follows is stray.
  Put(K, kLgpb, {0});            // ends it, opens none
  Put(K, kLgpd, Chunk(6, 0x10)); // a chunk of 0 bytes: stray
  ASSERT_EQ(Sink.Streams().size(), 3u);
  EXPECT_EQ(Sink.Streams()[1].End, PanicStreamEnd::Lgpe);
  EXPECT_EQ(Sink.Streams()[1].Bytes.size(), 112u);
  EXPECT_EQ(Sink.Streams()[2].End, PanicStreamEnd::NextLgpb);
  EXPECT_EQ(Sink.StrayChunks(), 2u);
}

// Record layout as built here: magic at 0, CRC at 4 covering byte 8 to the end, text length at
// 0x14, headline at 0x18, and text from 0x88.
TEST(PanicLogSink, RecordCheckUsesZlibsCrc) {
  std::vector<uint8_t> Record(0x88 + 64, 0);
  memcpy(Record.data(), "RRUA", 4);
  // The text length is 117, copied in host byte order, and CheckPanicRecord reports it back
  // unchanged.
  uint32_t TextLength = 112 + 5;
  memcpy(Record.data() + 0x14, &TextLength, 4);
  memcpy(Record.data() + 0x18, "panic(EFI): x\n", 14);
  memcpy(Record.data() + 0x88, "hello", 5);
  // zlib's CRC-32, started from its initial value and run over everything after the CRC field.
  uint32_t Crc = (uint32_t)crc32(crc32(0L, Z_NULL, 0), Record.data() + 8, Record.size() - 8);
  memcpy(Record.data() + 4, &Crc, 4);
  PanicRecordCheck C = CheckPanicRecord(Record);
  EXPECT_TRUE(C.Complete && C.Magic && C.CrcGood);
  EXPECT_EQ(C.TextLength, 117u);
  EXPECT_EQ(C.Headline, "panic(EFI): x\n");
  Record.back() ^= 1;
  EXPECT_FALSE(CheckPanicRecord(Record).CrcGood);
  // A record of 0x87 bytes ends before the text offset 0x88 and is reported as not Complete.
  EXPECT_FALSE(CheckPanicRecord(std::vector<uint8_t>(0x87)).Complete);
}

} // namespace
} // namespace emu
