// A whole boot with the real DebugLink client: dxe-emu boots the boot
// volume on a board whose earlier phase asks for the start-up break, with
// COM1 on a TCP port it picks; a terminal attaches the stub at the break
// and leaves once it waits for its debugger, however long that took; then
// debuglink connects to it, connects as its host, reads the registers, the
// boot log and memory, and resumes; the boot then ends as it does without
// the break. tshark reads
// the client's capture: every frame Ethernet, IPv4 and UDP with the
// addresses, ports and lengths of the exchange. The flash and a device's
// register are read and written over DebugLink as the firmware's own
// accesses reach them, and a read or a write into what nothing backs, or
// of an MSR the machine lacks, is named for the fault it is.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/HostCommand.h"
#include "tests/support/TempFolder.h"

namespace {

namespace fs = std::filesystem;

// A child process with its standard error read as it comes.
struct Child {
  pid_t Pid = -1;
  int Err = -1;
  std::string ErrText;

  static Child Start(const std::vector<std::string> &Argv) {
    Child C;
    int Pipe[2];
    EXPECT_EQ(pipe(Pipe), 0);
    C.Pid = fork();
    if (C.Pid == 0) {
      int Null = open("/dev/null", O_RDWR);
      dup2(Null, 0);
      dup2(Null, 1);
      dup2(Pipe[1], 2);
      close(Pipe[0]);
      close(Pipe[1]);
      std::vector<char *> Args;
      for (const std::string &A : Argv)
        Args.push_back((char *)A.c_str());
      Args.push_back(nullptr);
      execv(Args[0], Args.data());
      _exit(127);
    }
    close(Pipe[1]);
    C.Err = Pipe[0];
    return C;
  }

  // Reads standard error until Text appears in it or it ends.
  bool ReadUntil(const std::string &Text) {
    char Buffer[4096];
    while (ErrText.find(Text) == std::string::npos) {
      ssize_t N = read(Err, Buffer, sizeof Buffer);
      if (N <= 0)
        return false;
      ErrText.append(Buffer, (size_t)N);
    }
    return true;
  }

  // Reads the rest and waits for the exit status.
  int Finish() {
    char Buffer[4096];
    for (ssize_t N; (N = read(Err, Buffer, sizeof Buffer)) > 0;)
      ErrText.append(Buffer, (size_t)N);
    close(Err);
    int Status = 0;
    waitpid(Pid, &Status, 0);
    return WIFEXITED(Status) ? WEXITSTATUS(Status) : -1;
  }
};

std::vector<std::string> Lines(const std::string &Text) {
  std::vector<std::string> Out;
  std::istringstream In(Text);
  for (std::string Line; std::getline(In, Line);)
    Out.push_back(Line);
  return Out;
}

class DebugLinkBoot : public ::testing::Test {
protected:
  void SetUp() override {
    // The earlier phase asks for the break at the end of the core's
    // diagnostics start-up and has not attached COM1; the SMC has no debug
    // console on, so the stub looks for a terminal on COM1.
    std::ofstream(Dir / "break.board") << "DiagStubFlags = 0x10\nDiagSerialAttached = false\n";
    std::ofstream(Dir / "plain.board") << "# the same board without the break\n";
  }

  std::vector<std::string> Boot(const std::string &Board) {
    return {DXE_EMU, "boot",      "--board", (Dir / Board).string(),
            "--fv",  BOOT_VOLUME, "--com1",  "tcp:0"};
  }

  // Starts dxe-emu and waits, however long the boot takes, until the stub
  // at the break serves requests: dxe-emu says its port, then starts the
  // firmware once a client connects; that client is the terminal the stub
  // attaches (it answers the stub's query as a debugger does) and leaves
  // once the stub waits for its debugger. What a client sends from then on
  // waits on the line until the stub reads it. Returns the port.
  std::string StartAtBreak(Child *Emu, const std::vector<std::string> &Argv) {
    *Emu = Child::Start(Argv);
    const std::string Listening = "COM1 listening on 127.0.0.1:";
    if (!Emu->ReadUntil(Listening) || !Emu->ReadUntil("\n")) {
      ADD_FAILURE() << Emu->ErrText;
      return "0";
    }
    size_t At = Emu->ErrText.find(Listening) + Listening.size();
    std::string Port = Emu->ErrText.substr(At, Emu->ErrText.find('\n', At) - At);
    int Line = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in A = {};
    A.sin_family = AF_INET;
    A.sin_port = htons((uint16_t)std::stoi(Port));
    A.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(connect(Line, (const sockaddr *)&A, sizeof A), 0);
    std::string Sent;
    auto ReadUntil = [&](const std::string &Text) {
      char Buffer[4096];
      while (Sent.find(Text) == std::string::npos) {
        ssize_t N = read(Line, Buffer, sizeof Buffer);
        if (N <= 0) {
          ADD_FAILURE() << "COM1 closed before \"" << Text << "\": " << Sent;
          return false;
        }
        Sent.append(Buffer, (size_t)N);
      }
      return true;
    };
    if (ReadUntil("\x1b[c")) {
      EXPECT_EQ(write(Line, "\x1b[?1c", 5), 5);
      ReadUntil("Waiting for debugger...");
    }
    close(Line);
    return Port;
  }

  fwtest::TempFolder Scratch{"debuglink-boot"};
  fs::path Dir = Scratch.Folder();
};

TEST_F(DebugLinkBoot, TheClientAttachesReadsAndResumesAndTheBootEndsAsWithoutIt) {
  // Without the break: how the boot ends on this board.
  Child Plain = Child::Start({DXE_EMU, "boot", "--board", (Dir / "plain.board").string(), "--fv",
                              BOOT_VOLUME, "--com1", "none"});
  int PlainStatus = Plain.Finish();

  Child Emu;
  std::string Port = StartAtBreak(&Emu, Boot("break.board"));

  // The first commands from a script, the rest from the command line.
  fs::path Capture = Dir / "s.pcap", Script = Dir / "script";
  std::ofstream(Script) << "# be the stub's host, then look\nconnect\n\nregs   # x64\n";
  int Status = -1;
  std::string Out = fwtest::RunCommand(std::string(DEBUGLINK) + " --port " + Port + " --pcap " +
                                           Capture.string() + " --script " + Script.string() +
                                           " --timeout 30s --tries 1 bootlog "
                                           "read 0x50000000 32 resume",
                                       &Status);
  int EmuStatus = Emu.Finish();
  EXPECT_EQ(Status, 0) << Out;
  // The stub reported the break, then waited for the host.
  EXPECT_NE(Out.find("connect: done; replies and notices to port 4660"), std::string::npos) << Out;
  EXPECT_NE(Out.find("regs: flavour 4: done"), std::string::npos);
  EXPECT_NE(Out.find("RIP    = 0x"), std::string::npos);
  size_t Log = Out.find("bootlog: ring of 1310456 bytes at 0x");
  EXPECT_NE(Log, std::string::npos);
  EXPECT_NE(Out.find("Exception 3 occurred: Breakpoint", Log), std::string::npos);
  EXPECT_NE(Out.find("Waiting for debugger...", Log), std::string::npos);
  EXPECT_NE(Out.find("read: 32 bytes at 0x50000000\n0x0000000050000000:"), std::string::npos);
  EXPECT_NE(Out.find("resume: the firmware goes on"), std::string::npos);
  // The boot went on to its end, as it ends without the break.
  EXPECT_EQ(EmuStatus, PlainStatus) << Emu.ErrText;

  // The capture as tshark reads it (its own warnings about running as root
  // are not part of its answer): requests from the client's address and
  // port to the stub's, with a good IPv4 checksum; replies from 0.0.0.0,
  // port 41139, to the client, keeping their request's IPv4 total length
  // and checksum (the stub builds them in the request's bytes).
  std::string Fields = fwtest::RunCommand(
      "(tshark -r '" + Capture.string() +
          "' -o ip.check_checksum:TRUE -T fields -E separator=, -e frame.protocols -e ip.src "
          "-e ip.dst -e udp.srcport -e udp.dstport -e udp.length -e ip.len -e ip.checksum "
          "-e ip.checksum.status -e frame.len -e ip.id 2>/dev/null)",
      &Status);
  ASSERT_EQ(Status, 0) << "tshark could not read the capture (make deps installs it)";
  std::vector<std::string> Frames = Lines(Fields);
  ASSERT_GE(Frames.size(), 8u) << Fields;
  // Each request is sent once: the stub serves, and what the client sends
  // waits on the line until it reads it. A reply is paired with its
  // request by the IPv4 identification, which carries the request's
  // sequence and which the stub keeps.
  std::map<std::string, std::string> Request; // identification -> length, checksum
  int Requests = 0, Replies = 0;
  for (const std::string &Line : Frames) {
    SCOPED_TRACE(Line);
    std::vector<std::string> F;
    std::istringstream Split(Line);
    for (std::string Field; std::getline(Split, Field, ',');)
      F.push_back(Field);
    ASSERT_EQ(F.size(), 11u);
    EXPECT_EQ(F[0].rfind("eth:ethertype:ip:udp", 0), 0u);
    int UdpLength = std::stoi(F[5]), FrameLength = std::stoi(F[9]);
    EXPECT_EQ(UdpLength, FrameLength - 34); // Ethernet and IPv4 headers before it
    std::string Route = F[1] + "," + F[2] + "," + F[3] + "," + F[4];
    if (F[1] == "10.0.0.2") {
      ++Requests;
      EXPECT_EQ(Route, "10.0.0.2,10.0.0.1,4660,41139");
      EXPECT_EQ(std::stoi(F[6]), UdpLength + 20);
      EXPECT_EQ(F[8], "1"); // a good checksum
      Request[F[10]] = F[6] + "," + F[7];
    } else {
      ++Replies;
      EXPECT_EQ(Route, "0.0.0.0,10.0.0.2,41139,4660");
      ASSERT_EQ(Request.count(F[10]), 1u) << "a reply before its request";
      EXPECT_EQ(F[6] + "," + F[7], Request[F[10]]);
    }
  }
  // connect, regs, bootlog (its text command, the indices, the log), read,
  // resume: each answered.
  EXPECT_GE(Replies, 7);
  EXPECT_EQ(Requests, Replies);
}

// On a development ROM the flash and a device's register are read and
// written over DebugLink as the firmware's own accesses reach them: the
// ROM-info block's signature reads through both memory requests, and
// stays after a write (the flash drops it); the host bridge's interrupt
// line keeps a byte written. A read that runs from the end of RAM into
// what nothing backs faults in the stub, which recovers: the client prints
// the bytes that came and the stub's recovery line whole after them,
// names the fault and fails. A write there faults too, once, and is named
// so, and so is a read or a write of an MSR the machine lacks. The stub
// serves the next client each time.
TEST_F(DebugLinkBoot, DevicesAreReadAndWrittenAsTheFirmwareSeesThemAndFaultsAreNamed) {
  // RAM ends at 0x70000000; nothing lies above it. No panic record goes
  // to the coprocessor (LGPB is missing): the stub serves again as soon as
  // it has recovered from a fault, not after the record's SMC writes.
  std::ofstream(Dir / "ram.board") << "RamBase = 0x50000000\nRamSize = 512M\n"
                                      "DevelopmentRom = true\nSmcNoKey = LGPB\n";
  std::vector<std::string> Argv = Boot("break.board");
  Argv.insert(Argv.begin() + 2, {"--board", (Dir / "ram.board").string()});
  Child Emu;
  std::string Base =
      std::string(DEBUGLINK) + " --port " + StartAtBreak(&Emu, Argv) + " --timeout 30s ";
  std::string Client = Base + "--tries 1 ";

  int Status = -1;
  std::string Out = fwtest::RunCommand(
      Client + "connect read 0xFF21A000 16 readphys 0xFF21A000 16 write 0xFF21A000 0000 "
               "read 0xFF21A000 16 write 0xE000003C 5a read 0xE000003C 1 read 0x6FFFFC00 2048",
      &Status);
  EXPECT_EQ(Status, 1) << Out;
  const std::string Signature =
      "0x00000000ff21a000: 17 70 69 06 2e 5f 22 5e ad 94 58 16 39 9c 72 0a";
  EXPECT_NE(Out.find("read: 16 bytes at 0xff21a000\n" + Signature), std::string::npos) << Out;
  EXPECT_NE(Out.find("readphys: 16 bytes at 0xff21a000\n" + Signature), std::string::npos);
  size_t Written = Out.find("write: 2 bytes at 0xff21a000: done\n");
  ASSERT_NE(Written, std::string::npos) << Out;
  EXPECT_NE(Out.find("read: 16 bytes at 0xff21a000\n" + Signature, Written), std::string::npos);
  EXPECT_NE(Out.find("write: 1 bytes at 0xe000003c: done\nread: 1 bytes at 0xe000003c\n"
                     "0x00000000e000003c: 5a"),
            std::string::npos);
  // The recovery line, whole, right after the last row of the bytes that
  // came; the fault named after it.
  const std::string LastRow = "\n0x000000006ffffff0:";
  size_t Cut = Out.find("read: 1024 bytes at 0x6ffffc00\n0x000000006ffffc00:");
  ASSERT_NE(Cut, std::string::npos) << Out;
  size_t Row = Out.find(LastRow, Cut);
  ASSERT_NE(Row, std::string::npos) << Out;
  size_t Next = Out.find('\n', Row + LastRow.size());
  ASSERT_NE(Next, std::string::npos) << Out;
  EXPECT_EQ(Out.compare(Next + 1, 35, "Exception occurred, recovering...\r\n"), 0) << Out;
  EXPECT_NE(Out.find("debuglink: read: the stub faulted at 0x70000000 after 1024 of 2048 bytes and "
                     "recovered\n",
                     Next),
            std::string::npos);

  // A write there, and an MSR the machine lacks, read or written, fault
  // too: each is named at once and sent once, with a try to spare.
  const struct {
    const char *Command, *Says;
  } Faults[] = {
      {"write 0x70000000 5a", "debuglink: write: the stub faulted writing 1 byte at 0x70000000 "
                              "and recovered; any bytes before the fault stay written\n"},
      {"rdmsr 0x12345", "debuglink: rdmsr: the stub faulted reading MSR 0x12345 and recovered\n"},
      {"wrmsr 0x12345 1", "debuglink: wrmsr: the stub faulted writing MSR 0x12345 and recovered\n"},
  };
  for (const auto &F : Faults) {
    SCOPED_TRACE(F.Command);
    std::string Said = fwtest::RunCommand(Base + "--tries 2 " + F.Command, &Status);
    EXPECT_EQ(Status, 1) << Said;
    EXPECT_NE(Said.find(F.Says), std::string::npos) << Said;
    size_t Recovery = Said.find("Exception occurred, recovering...");
    EXPECT_NE(Recovery, std::string::npos);
    EXPECT_EQ(Said.find("Exception occurred, recovering...", Recovery + 1), std::string::npos)
        << "sent again: " << Said;
  }

  std::string Then = fwtest::RunCommand(Client + "hostinfo resume", &Status);
  EXPECT_EQ(Status, 0) << Then;
  EXPECT_NE(Then.find("resume: the firmware goes on"), std::string::npos);
  Emu.Finish();
}

} // namespace
