// The debuglink client's session against a stand-in stub on its line:
// replies decoded, the connect's and the reattach's ports, notices
// acknowledged, the terminal query answered, requests sent again and then
// given up, malformed and misrouted replies refused, a read the stub ended
// early at a fault printed as far as it came, the slot a breakpoint
// took, the boot log read oldest first, the capture file read back through
// libpcap and its write failures; the TCP line tried again while nobody
// listens, and a capture file looked at before connecting and left alone
// by a run that never connected.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <thread>

#include <cstdio>
#include <map>
#include <sstream>

#include "tests/support/HostGrant.h"
#include "tests/support/TempFolder.h"
#include "tools/debuglink/Client.h"
#include "tools/debuglink/tests/FakeStub.h"

namespace {

using namespace debuglink;

constexpr uint16_t kPort = 0x1234; // the client's default reply port

uint64_t Le(const std::vector<uint8_t> &B, size_t At, size_t Size) {
  uint64_t V = 0;
  for (size_t I = 0; I < Size; ++I)
    V |= (uint64_t)B[At + I] << (8 * I);
  return V;
}

std::vector<uint8_t> U32s(std::initializer_list<uint32_t> Values) {
  std::vector<uint8_t> B;
  for (uint32_t V : Values)
    for (int I = 0; I < 4; ++I)
      B.push_back((uint8_t)(V >> (8 * I)));
  return B;
}

class ClientTest : public ::testing::Test {
protected:
  bool Run(std::vector<std::string> Words) {
    Error.clear();
    return S.Run(Words, &Error);
  }
  FakeStub Stub;
  std::ostringstream Out;
  Options O;
  Session S{Stub, Out, O};
  std::string Error;
};

TEST_F(ClientTest, ARequestsReplyIsDecoded) {
  Stub.Responder = [](const std::vector<uint8_t> &R) {
    return Frame(StubReply(R, U32s({1, DEBUG_HOST_PROCESSOR_X64, 3}), kPort));
  };
  ASSERT_TRUE(Run({"hostinfo"})) << Error;
  EXPECT_EQ(Out.str(), "hostinfo: 1, processor type 0x01000007 (x64 context), 3\n");
  ASSERT_EQ(Stub.Requests.size(), 1u);
  EXPECT_EQ(Stub.Requests[0][42], DEBUG_REQUEST_HOST_INFO);
}

TEST_F(ClientTest, ConnectTellsTheStubWhereRepliesGoAndTheyMustGoThere) {
  uint16_t ReplyTo = kPort;
  Stub.Responder = [&](const std::vector<uint8_t> &R) {
    return Frame(StubReply(R, U32s({0}), ReplyTo));
  };
  ASSERT_TRUE(Run({"connect"})) << Error;
  // Both ports in network order (the stub sends back the bytes it got),
  // then the client's name and its zero.
  const std::vector<uint8_t> &C = Stub.Requests[0];
  EXPECT_EQ(std::vector<uint8_t>(C.begin() + 50, C.end()),
            (std::vector<uint8_t>{0x12, 0x34, 0x12, 0x34, 'd', 'e', 'b', 'u', 'g', 'l', 'i', 'n',
                                  'k', 0}));
  EXPECT_TRUE(S.Connected());
  // Reattach: the stub keeps the new port before it answers, so its answer
  // already goes there, and so does every reply after it.
  Stub.Responder = [&](const std::vector<uint8_t> &R) {
    if (R[42] == DEBUG_REQUEST_REATTACH) {
      ReplyTo = (uint16_t)(R[50] << 8 | R[51]);
      return Frame(StubReply(R, {}, ReplyTo));
    }
    return Frame(StubReply(R, U32s({12, 1, 0, 0}), ReplyTo));
  };
  ASSERT_TRUE(Run({"reattach", "0x4321"})) << Error;
  EXPECT_EQ(ReplyTo, 0x4321);
  ASSERT_TRUE(Run({"version"})) << Error;
  ReplyTo = 0x9999;
  EXPECT_FALSE(Run({"version"}));
  EXPECT_NE(Error.find("misrouted reply"), std::string::npos) << Error;
}

// The stub takes the first free hardware slot before the software ones:
// the client reads the debug registers before and after a breakpoint and
// says which kind of slot it landed in.
TEST_F(ClientTest, ABreakpointSaysWhichKindOfSlotItTook) {
  uint64_t Dr[4] = {0x1000, 0, 0, 0x80};
  uint64_t Dr7 = 0x400 | 0x3 | 0x3ULL << 6 | 0x2ULL << 28; // slot 0, and the port-0x80 watch
  int FreeHardware = 1;                                    // the stub's next hardware slot
  Stub.Responder = [&](const std::vector<uint8_t> &R) {
    std::vector<uint8_t> P = U32s({0});
    if (R[42] == DEBUG_REQUEST_READ_REGISTERS) {
      EXPECT_EQ(Le(R, 54, 4), (uint64_t)DEBUG_FLAVOUR_X64_DEBUG);
      for (uint64_t V : {Dr[0], Dr[1], Dr[2], Dr[3], 0ul, 0ul, 0ul, Dr7})
        for (int I = 0; I < 8; ++I)
          P.push_back((uint8_t)(V >> (8 * I)));
    } else if (R[42] == DEBUG_REQUEST_SET_BREAKPOINT && FreeHardware < 3) {
      Dr[FreeHardware] = Le(R, 50, 8);
      Dr7 |= 3ULL << (2 * FreeHardware);
      ++FreeHardware;
    }
    return Frame(StubReply(R, P, kPort));
  };
  const struct {
    const char *Address;
    const char *Said;
  } Breaks[] = {
      // A hardware slot even where another slot already breaks at the address.
      {"0x1000", "break 0x1000: done, in hardware slot 1 (DR1), which does not stop the virtual "
                 "board\n"},
      {"0x2000", "break 0x2000: done, in hardware slot 2 (DR2), which does not stop the virtual "
                 "board\n"},
      {"0x1000", "break 0x1000: done, in a software slot (a breakpoint byte in the code)\n"},
  };
  for (const auto &B : Breaks) {
    SCOPED_TRACE(B.Address);
    Out.str("");
    ASSERT_TRUE(Run({"break", B.Address})) << Error;
    EXPECT_EQ(Out.str(), B.Said);
  }
}

TEST_F(ClientTest, NoticesAreAcknowledgedAndATerminalQueryAnswered) {
  Stub.Responder = [](const std::vector<uint8_t> &R) {
    if (R[42] != DEBUG_REQUEST_VERSION)
      return std::string();
    // While the request waits: the stub attaching asks who is there, an
    // exception notice (sequence 5) comes, then the reply.
    std::vector<uint8_t> Notice = StubReply(R, U32s({1, 0, 6, 2, 0}), kPort);
    Notice[42] = DEBUG_REQUEST_EXCEPTION_NOTICE;
    Notice[43] = 5;
    return std::string("log\x1b[c") + Frame(Notice) + "more\n" +
           Frame(StubReply(R, U32s({12, 1, 0, 0}), kPort));
  };
  ASSERT_TRUE(Run({"version"})) << Error;
  EXPECT_NE(Stub.Raw.find("\x1b[?1c"), std::string::npos);
  ASSERT_EQ(Stub.Requests.size(), 2u);
  EXPECT_EQ(Stub.Requests[1][42], DEBUG_REQUEST_EXCEPTION_NOTICE | DEBUG_REQUEST_REPLY);
  EXPECT_EQ(Stub.Requests[1][43], 5);
  EXPECT_EQ(S.Text(), "log\x1b[cmore\n");
  // The firmware's line is printed whole, once ended: the notice that came
  // inside it is said before it, not in it.
  EXPECT_EQ(Out.str(), "exception notice 5: kind 6, code 2\nlog\x1b[cmore\nversion: 12.1 (0, 0)\n");
}

TEST_F(ClientTest, ARequestIsSentAgainWhenNoReplyComesThenGivenUp) {
  int Sendings = 0;
  Stub.Responder = [&](const std::vector<uint8_t> &R) {
    // The first sending is lost; the stub answers the second twice (late).
    if (++Sendings == 1)
      return std::string();
    return Frame(StubReply(R, {}, kPort)) + Frame(StubReply(R, {}, kPort));
  };
  ASSERT_TRUE(Run({"resume"})) << Error;
  EXPECT_EQ(Sendings, 2);
  // The late duplicate belongs to an answered request: passed over.
  Stub.Responder = [&](const std::vector<uint8_t> &) {
    ++Sendings;
    return std::string();
  };
  Sendings = 0;
  EXPECT_FALSE(Run({"disconnect"}));
  EXPECT_EQ(Sendings, 3);
  EXPECT_NE(Error.find("no reply within 3 tries"), std::string::npos) << Error;
  EXPECT_NE(Out.str().find("passed over"), std::string::npos);
}

// A read's reply as the stub's recovery leaves it (see below), Keep bytes
// of its payload kept, its header's Length then changed by Longer.
std::vector<uint8_t> EndedEarly(const std::vector<uint8_t> &R, std::vector<uint8_t> Payload,
                                size_t Keep, int Longer = 0) {
  std::vector<uint8_t> B = StubReply(R, Payload, kPort);
  B.resize(B.size() - Payload.size() + Keep);
  B[44] = (uint8_t)(B[44] + Longer);
  B[39] = (uint8_t)(B[39] + Longer);
  return B;
}

TEST_F(ClientTest, MalformedRepliesFailTheCommand) {
  std::vector<uint8_t> Read16 = U32s({0, 0x11111111, 0x22222222, 0x33333333, 0x44444444});
  const struct {
    const char *What;
    std::vector<std::string> Command;
    std::function<std::vector<uint8_t>(const std::vector<uint8_t> &)> Reply;
    const char *Says;
  } Cases[] = {
      // Cut short where the stub's recovery never cuts: inside the result,
      // after a result other than done, at a Length other than the read's,
      // or in the reply to another request.
      {"a read's reply cut short inside its result",
       {"read", "0x1000", "16"},
       [&](const std::vector<uint8_t> &R) { return EndedEarly(R, Read16, 2); },
       "read: malformed reply: reply length 28 but 10 bytes came"},
      {"a read's reply cut short after a refusal",
       {"read", "0x1000", "16"},
       [&](const std::vector<uint8_t> &R) {
         return EndedEarly(R, U32s({DEBUG_RESULT_UNSUPPORTED, 0, 0, 0, 0}), 4);
       },
       "read: malformed reply: reply length 28 but 12 bytes came"},
      {"a read's reply cut short, its length not the read's",
       {"read", "0x1000", "16"},
       [&](const std::vector<uint8_t> &R) { return EndedEarly(R, Read16, 12, 4); },
       "read: malformed reply: reply length 32 for a read of 16 bytes"},
      {"another request's reply cut short",
       {"hostinfo"},
       [&](const std::vector<uint8_t> &R) {
         return EndedEarly(R, U32s({0, 1, 2}), 4);
       },
       "hostinfo: malformed reply: reply length 20 but 12 bytes came"},
      // The stub sends an MSR's value only once it has read it.
      {"an MSR read's reply cut short inside its value",
       {"rdmsr", "0x1b"},
       [&](const std::vector<uint8_t> &R) {
         return EndedEarly(R, U32s({0, 1, 2}), 6);
       },
       "rdmsr: malformed reply: reply length 20 but 14 bytes came"},
      {"an MSR read's reply cut short, its length not an MSR read's",
       {"rdmsr", "0x1b"},
       [&](const std::vector<uint8_t> &R) {
         return EndedEarly(R, U32s({0, 1, 2}), 4, 4);
       },
       "rdmsr: malformed reply: reply length 24 but 12 bytes came"},
      {"a read's reply cut short, from another port",
       {"read", "0x1000", "16"},
       [&](const std::vector<uint8_t> &R) {
         std::vector<uint8_t> B = EndedEarly(R, Read16, 8);
         B[35] = 0;
         return B;
       },
       "read: misrouted reply: reply from 0.0.0.0:40960, not from 0.0.0.0:41139"},
      {"a read with fewer bytes than asked",
       {"read", "0x1000", "16"},
       [](const std::vector<uint8_t> &R) {
         return StubReply(R, std::vector<uint8_t>(12, 0), kPort);
       },
       "read: malformed reply: 8 bytes for a read of 16"},
      {"a text command's short answer",
       {"cpuid", "1"},
       [](const std::vector<uint8_t> &R) {
         return StubReply(R, std::vector<uint8_t>(89, 0), kPort);
       },
       "cpuid: malformed reply: a text command's answer of 89 bytes"},
      {"a version string without its zero",
       {"versionstring"},
       [](const std::vector<uint8_t> &R) {
         return StubReply(R, {'E', 'F', 'I'}, kPort);
       },
       "versionstring: malformed reply: the version string has no terminating zero"},
      {"a reply from another port",
       {"hostinfo"},
       [](const std::vector<uint8_t> &R) {
         std::vector<uint8_t> B = StubReply(R, U32s({1, 2, 3}), kPort);
         B[35] = 0;
         return B;
       },
       "hostinfo: misrouted reply: reply from 0.0.0.0:40960, not from 0.0.0.0:41139"},
  };
  for (const auto &C : Cases) {
    SCOPED_TRACE(C.What);
    Stub.Responder = [&](const std::vector<uint8_t> &R) { return Frame(C.Reply(R)); };
    Out.str("");
    EXPECT_FALSE(Run(C.Command));
    EXPECT_EQ(Error, C.Says);
    EXPECT_EQ(Out.str(), "");
  }
}

// A fault inside the stub while it sends a read's reply (an address
// nothing backs) ends the reply where it struck: its Length is the whole
// read's, its result says done, and the bytes before the fault came. The
// client prints those and names the fault, and the command fails. The
// stub's recovery then prints its line, which the line may bring with the
// reply or split anywhere (here: its start with the reply, the rest in a
// read of its own): it is printed whole, after the bytes that came, and so
// is the text still pending when the session ends.
TEST_F(ClientTest, AReadTheStubEndedEarlyPrintsWhatCameAndNamesTheFault) {
  uint64_t Fault = 0;
  bool Split = true;
  Stub.Responder = [&](const std::vector<uint8_t> &R) {
    uint64_t Address = Le(R, 50, 8);
    uint32_t Length = (uint32_t)Le(R, 58, 4);
    std::vector<uint8_t> P = U32s({DEBUG_RESULT_DONE});
    for (uint32_t I = 0; I < Length; ++I)
      P.push_back((uint8_t)(Address + I));
    std::vector<uint8_t> B = StubReply(R, P, kPort);
    if (!(Fault >= Address && Fault - Address < Length))
      return Frame(B);
    B.resize(B.size() - (Length - (Fault - Address)));
    const std::string Lines =
        "Exception occurred, recovering...\r\nWaiting for debugger...\r\nTrig";
    if (!Split)
      return Frame(B) + Lines;
    Stub.Later.push_back(Lines.substr(6));
    return Frame(B) + Lines.substr(0, 6);
  };
  const struct {
    std::vector<std::string> Command;
    uint64_t Fault;
    const char *Says;
    size_t Came;
    bool Split; // the recovery line split after its start, else all with the reply
  } Cases[] = {
      {{"read", "0x1000", "16"},
       0x1008,
       "read: the stub faulted at 0x1008 after 8 of 16 bytes and recovered",
       8,
       true},
      {{"readphys", "0x1000", "16"},
       0x1000,
       "readphys: the stub faulted at 0x1000 after 0 of 16 bytes and recovered",
       0,
       false},
      // In the second piece: the first came whole.
      {{"read", "0x1000", "1100"},
       0x140A,
       "read: the stub faulted at 0x140a after 1034 of 1100 bytes and recovered",
       1034,
       true},
  };
  for (const auto &C : Cases) {
    SCOPED_TRACE(C.Says);
    Fault = C.Fault;
    Split = C.Split;
    Out.str("");
    EXPECT_FALSE(Run(C.Command));
    EXPECT_EQ(Error, C.Says);
    ASSERT_TRUE(S.Finish(&Error)) << Error;
    // The bytes that came, sixteen a row, then the stub's lines.
    std::vector<std::string> Printed;
    std::istringstream Lines(Out.str());
    for (std::string Line; std::getline(Lines, Line);)
      Printed.push_back(Line);
    ASSERT_EQ(Printed.size(), 1 + (C.Came + 15) / 16 + 3) << Out.str();
    EXPECT_EQ(Printed[0], C.Command[0] + ": " + std::to_string(C.Came) + " bytes at 0x1000");
    EXPECT_EQ(Printed[Printed.size() - 3], "Exception occurred, recovering...\r");
    EXPECT_EQ(Printed.back(), "Trig");
  }
  Fault = 0x1008;
  Split = true;
  Out.str("");
  EXPECT_FALSE(Run({"read", "0x1000", "16"}));
  ASSERT_TRUE(S.Finish(&Error)) << Error;
  EXPECT_EQ(Out.str(), "read: 8 bytes at 0x1000\n"
                       "0x0000000000001000: 00 01 02 03 04 05 06 07  ........\n"
                       "Exception occurred, recovering...\r\n"
                       "Waiting for debugger...\r\n"
                       "Trig\n");

  // A recovery line that comes only after the client stopped waiting for
  // it is still the read's: a write waiting then is answered.
  Stub.Responder = [&](const std::vector<uint8_t> &R) {
    std::vector<uint8_t> B = StubReply(R, U32s({DEBUG_RESULT_DONE, 0x11111111}), kPort);
    B.resize(B.size() - 2);
    return Frame(B);
  };
  EXPECT_FALSE(Run({"read", "0x1000", "4"}));
  EXPECT_EQ(Error, "read: the stub faulted at 0x1002 after 2 of 4 bytes and recovered");
  Stub.Responder = [&](const std::vector<uint8_t> &R) {
    return "Exception occurred, recovering...\r\n" +
           Frame(StubReply(R, U32s({DEBUG_RESULT_DONE}), kPort));
  };
  EXPECT_TRUE(Run({"write", "0x1000", "5a"})) << Error;
}

// A fault inside the stub while it stores a write's bytes (an address
// nothing backs) or writes an MSR the machine lacks ends the request
// before any reply is begun: the stub prints its recovery's line instead.
// The write fails at once, naming the fault, and is not sent again. Only
// that whole line, and only in a write's wait, is taken so. A read of a
// missing MSR faults once the stub has begun its reply: the reply ends
// after its result (done), the recovery's line follows, and the read
// fails the same way.
TEST_F(ClientTest, AWriteOrAnMsrAccessTheStubFaultedOnFailsAtOnceAndIsNotSentAgain) {
  const std::string Recovery = "Exception occurred, recovering...\r\n";
  const struct {
    const char *What;
    std::vector<std::string> Command;
    std::function<std::string(const std::vector<uint8_t> &)> Sends;
    std::string Says; // empty: the command is done
    size_t Sendings;
  } Cases[] = {
      {"a write to what nothing backs",
       {"write", "0x70000000", "5a"},
       [&](const std::vector<uint8_t> &) { return Recovery + "Waiting for debugger...\r\n"; },
       "write: the stub faulted writing 1 byte at 0x70000000 and recovered; any bytes before the "
       "fault stay written",
       1},
      {"a physical write running into what nothing backs",
       {"writephys", "0x6ffffff8", "000102030405060708090a0b0c0d0e0f"},
       [&](const std::vector<uint8_t> &) { return Recovery; },
       "writephys: the stub faulted writing 16 bytes at 0x6ffffff8 and recovered; any bytes "
       "before the fault stay written",
       1},
      {"a missing MSR written",
       {"wrmsr", "0x12345", "1"},
       [&](const std::vector<uint8_t> &) { return Recovery + "Waiting for debugger...\r\n"; },
       "wrmsr: the stub faulted writing MSR 0x12345 and recovered",
       1},
      {"a missing MSR read",
       {"rdmsr", "0x12345"},
       [&](const std::vector<uint8_t> &R) {
         return Frame(EndedEarly(R, U32s({DEBUG_RESULT_DONE, 0, 0}), 4)) + Recovery;
       },
       "rdmsr: the stub faulted reading MSR 0x12345 and recovered",
       1},
      {"a write refused",
       {"write", "0x70000000", "5a"},
       [&](const std::vector<uint8_t> &R) {
         return Frame(StubReply(R, U32s({DEBUG_RESULT_NOT_DEVELOPMENT}), kPort));
       },
       "",
       1},
      {"the words inside a longer line",
       {"write", "0x70000000", "5a"},
       [&](const std::vector<uint8_t> &R) {
         return "said: Exception occurred, recovering...\r\n" +
                Frame(StubReply(R, U32s({DEBUG_RESULT_DONE}), kPort));
       },
       "",
       1},
      {"the line in another request's wait",
       {"hostinfo"},
       [&](const std::vector<uint8_t> &R) {
         return Recovery + Frame(StubReply(R, U32s({1, 2, 3}), kPort));
       },
       "",
       1},
  };
  for (const auto &C : Cases) {
    SCOPED_TRACE(C.What);
    Stub.Requests.clear();
    Stub.Responder = C.Sends;
    EXPECT_EQ(Run(C.Command), C.Says.empty()) << Error;
    EXPECT_EQ(Error, C.Says);
    EXPECT_EQ(Stub.Requests.size(), C.Sendings);
  }
}

TEST_F(ClientTest, CommandsRefusedBeforeAnythingIsSent) {
  for (std::vector<std::string> Words :
       std::vector<std::vector<std::string>>{{"frobnicate"},
                                             {"read", "0x1000"},
                                             {"read", "0x1000", "zz"},
                                             {"smckeyread", "TOOLONG"},
                                             {"out", "0x80", "1", "0x100000000"},
                                             {"reset", "dd"},
                                             {"write", "0x1000", "abc"}}) {
    SCOPED_TRACE(Words[0]);
    EXPECT_FALSE(Run(Words));
    EXPECT_FALSE(Error.empty());
  }
  EXPECT_TRUE(Stub.Requests.empty());
}

// The ring the stub names (16 bytes at 0x1000), its write and read index
// behind it: the log has wrapped, its oldest byte at 10.
TEST_F(ClientTest, TheBootLogIsReadFromItsRingOldestFirst) {
  std::map<uint64_t, uint8_t> Memory;
  const std::string Ring = "ghij......abcdef";
  for (size_t I = 0; I < Ring.size(); ++I)
    Memory[0x1000 + I] = (uint8_t)Ring[I];
  std::vector<uint8_t> Indices = U32s({4, 10});
  for (size_t I = 0; I < 8; ++I)
    Memory[0x1010 + I] = Indices[I];
  Stub.Responder = [&](const std::vector<uint8_t> &R) {
    std::vector<uint8_t> P;
    if (R[42] == DEBUG_REQUEST_TEXT_COMMAND) {
      EXPECT_EQ(std::string(R.begin() + 50, R.begin() + 58), "bootlog!");
      P = {'O', 'K', '!'};
      for (int I = 0; I < 8; ++I)
        P.push_back((uint8_t)(0x1000ULL >> (8 * I)));
      std::vector<uint8_t> Rest = U32s({16, 4});
      P.insert(P.end(), Rest.begin(), Rest.end());
      P.resize(DEBUG_TEXT_COMMAND_SIZE, 0);
    } else {
      EXPECT_EQ(R[42], DEBUG_REQUEST_READ_MEMORY);
      uint64_t Address = Le(R, 50, 8);
      uint32_t Length = (uint32_t)Le(R, 58, 4);
      P = U32s({0});
      for (uint32_t I = 0; I < Length; ++I)
        P.push_back(Memory[Address + I]);
    }
    return Frame(StubReply(R, P, kPort));
  };
  ASSERT_TRUE(Run({"bootlog"})) << Error;
  EXPECT_EQ(Out.str(), "bootlog: ring of 16 bytes at 0x1000, write index 4\nabcdefghij\n");
  // The last bytes only, when fewer are asked for.
  Out.str("");
  ASSERT_TRUE(Run({"bootlog", "3"})) << Error;
  EXPECT_EQ(Out.str(), "bootlog: ring of 16 bytes at 0x1000, write index 4\nhij\n");
}

// A session whose frames go to a capture file in the temporary folder,
// over a stub that answers every request with three words.
struct CaptureTest : ::testing::Test {
  void SetUp() override {
    Path = fwtest::WriteTempFile("debuglink-capture");
    ASSERT_TRUE(Pcap.Open(Path, &Error)) << Error;
    Stub.Responder = [](const std::vector<uint8_t> &R) {
      return Frame(StubReply(R, U32s({1, 2, 3}), kPort));
    };
  }
  void TearDown() override { unlink(Path.c_str()); }
  static Options Capturing(Capture *Pcap) {
    Options O;
    O.Pcap = Pcap;
    return O;
  }
  std::string Path;
  Capture Pcap;
  FakeStub Stub;
  std::ostringstream Out;
  Options O = Capturing(&Pcap);
  Session S{Stub, Out, O};
  std::string Error;
};

// A capture file that takes nothing is refused when it is opened, naming
// the file; one that stops taking frames (here: the file-size limit
// reached) fails the command whose frame it lost.
TEST_F(CaptureTest, AFileThatCannotBeWrittenIsAnError) {
  Capture Full;
  EXPECT_FALSE(Full.Open("/dev/full", &Error));
  EXPECT_NE(Error.find("'/dev/full'"), std::string::npos) << Error;

  // Room for the file header and the request's frame (16 + 50 bytes), not
  // for the reply's; the signal a longer write raises is ignored, so the
  // write fails instead.
  rlimit Before;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &Before), 0);
  sighandler_t Handler = signal(SIGXFSZ, SIG_IGN);
  rlimit Small = Before;
  Small.rlim_cur = 24 + 16 + 50;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &Small), 0);
  bool Done = S.Run({"hostinfo"}, &Error);
  setrlimit(RLIMIT_FSIZE, &Before);
  signal(SIGXFSZ, Handler);
  EXPECT_FALSE(Done);
  EXPECT_NE(Error.find("cannot write the capture '" + std::string(Path) + "'"), std::string::npos)
      << Error;
}

// A socket bound to a loopback port of its own, not listening: a connect
// to *Port is refused until it listens.
int Bound(uint16_t *Port) {
  int S = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in A = {};
  A.sin_family = AF_INET;
  A.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(bind(S, (const sockaddr *)&A, sizeof A), 0);
  socklen_t Size = sizeof A;
  EXPECT_EQ(getsockname(S, (sockaddr *)&A, &Size), 0);
  *Port = ntohs(A.sin_port);
  return S;
}

// A connection to a port nobody listens on yet is tried again, every
// kConnectRetryMs, for the time it is given: here the listener appears
// while the client waits for its second try; another port never has one.
TEST(ClientLine, TheConnectionIsTriedAgainUntilSomeoneListens) {
  uint16_t Port;
  int Listener = Bound(&Port);
  TcpLine Line;
  int Pauses = 0;
  Line.Pause = [&](int Ms) {
    EXPECT_EQ(Ms, kConnectRetryMs);
    if (++Pauses == 2)
      EXPECT_EQ(listen(Listener, 1), 0);
  };
  std::string Error;
  EXPECT_TRUE(Line.Open(Port, 1000, &Error)) << Error;
  EXPECT_EQ(Pauses, 2);
  close(Listener);

  int Silent = Bound(&Port);
  TcpLine Never;
  Pauses = 0;
  Never.Pause = [&](int) { ++Pauses; };
  EXPECT_FALSE(Never.Open(Port, 5 * kConnectRetryMs, &Error));
  EXPECT_EQ(Pauses, 5);
  EXPECT_NE(Error.find("Connection refused (for 500 ms)"), std::string::npos) << Error;
  close(Silent);
}

// The capture is opened only once the connection stands: a run whose
// connect is refused leaves a file of the user's at the --pcap path as it
// was, and makes none where there was none. A path that can never take
// the capture is refused before the connection is tried (status 2, the
// file named), and is left as it was too: a folder, a missing folder, a
// file or folder the user may not write, a read-only file system, a file
// that takes no write.
TEST(ClientCommand, ACaptureFileIsLookedAtBeforeConnectingAndLeftAsItWas) {
  uint16_t Port;
  int Silent = Bound(&Port);
  fwtest::TempFolder Scratch("debuglink-capture");
  const std::string Dir = Scratch.Folder(), Kept = Dir + "/kept.pcap", Missing = Dir + "/new.pcap";
  const std::string Locked = Dir + "/locked", ReadOnly = Dir + "/read-only.pcap";
  const std::string Frozen = Dir + "/frozen", OnFrozen = Frozen + "/kept.pcap";
  const std::string Mine = "the capture of yesterday's session";
  ASSERT_EQ(mkdir(Frozen.c_str(), 0755), 0);
  for (const std::string &Path : {Kept, ReadOnly, OnFrozen}) {
    FILE *F = fopen(Path.c_str(), "w");
    ASSERT_NE(F, nullptr);
    fputs(Mine.c_str(), F);
    fclose(F);
  }
  // Permissions bind only a user without root's override: as root the run
  // gives up the capabilities that override them.
  ASSERT_EQ(chmod(ReadOnly.c_str(), 0444), 0);
  ASSERT_EQ(mkdir(Locked.c_str(), 0555), 0);
  const fwtest::HostGrant None, Unprivileged = fwtest::WithoutFileOverride(Locked);
  // A folder with a file in it, read-only in a mount namespace of the
  // run's own.
  const fwtest::HostGrant ReadOnlyMount = fwtest::ReadOnlyFolder(Frozen);
  // A file of /proc that takes no write: root opens it and the write of no
  // bytes is refused; anyone else is refused at the open.
  const std::string NoWrite = geteuid() == 0 ? "Input/output error" : "Permission denied";
  const struct {
    const char *What;
    fwtest::HostGrant Needs;
    std::string Capture;
    int Status;
    std::string Says;
  } Cases[] = {
      {"a file of the user's", None, Kept, 1, "Connection refused"},
      {"no file yet", None, Missing, 1, "Connection refused"},
      {"a folder", None, Dir, 2, "debuglink: --pcap: cannot write '" + Dir + "': Is a directory"},
      {"in a missing folder", None, Dir + "/none/s.pcap", 2,
       "debuglink: --pcap: cannot write '" + Dir + "/none/s.pcap': No such file or directory"},
      {"a file the user may not write", Unprivileged, ReadOnly, 2,
       "debuglink: --pcap: cannot write '" + ReadOnly + "': Permission denied"},
      {"in a folder the user may not write", Unprivileged, Locked + "/s.pcap", 2,
       "debuglink: --pcap: cannot write '" + Locked + "/s.pcap': Permission denied"},
      {"a file on a read-only file system", ReadOnlyMount, OnFrozen, 2,
       "debuglink: --pcap: cannot write '" + OnFrozen + "': Read-only file system"},
      {"in a read-only file system", ReadOnlyMount, Frozen + "/s.pcap", 2,
       "debuglink: --pcap: cannot write '" + Frozen + "/s.pcap': Read-only file system"},
      {"a file that takes no write", None, "/proc/version", 2,
       "debuglink: --pcap: cannot write '/proc/version': " + NoWrite},
  };
  for (const auto &C : Cases) {
    SCOPED_TRACE(C.What);
    if (!C.Needs.Allows(C.What))
      continue;
    // One try, no wait: the refusal comes at once.
    std::string Command = C.Needs.Prefix() + DEBUGLINK_COMMAND + " --port " + std::to_string(Port) +
                          " --timeout 1ms --tries 1 --pcap " + C.Capture + " connect 2>&1";
    FILE *P = popen(Command.c_str(), "r");
    ASSERT_NE(P, nullptr);
    char Line[512] = "";
    std::string Printed = fgets(Line, sizeof Line, P) != nullptr ? Line : "";
    int Status = pclose(P);
    EXPECT_EQ(WIFEXITED(Status) ? WEXITSTATUS(Status) : -1, C.Status) << Printed;
    EXPECT_NE(Printed.find(C.Says), std::string::npos) << Printed;
  }
  for (const std::string &Path : {Kept, ReadOnly, OnFrozen}) {
    FILE *F = fopen(Path.c_str(), "r");
    ASSERT_NE(F, nullptr);
    char Text[128] = "";
    size_t Got = fread(Text, 1, sizeof Text, F);
    fclose(F);
    EXPECT_EQ(std::string(Text, Got), Mine) << Path;
  }
  for (const std::string &Path : {Missing, Locked + "/s.pcap", Frozen + "/s.pcap"})
    EXPECT_NE(access(Path.c_str(), F_OK), 0) << Path << ": a capture was made";
  close(Silent);
}

// Each frame is written out as it goes, so the file reads whole while the
// capture is still open.
TEST_F(CaptureTest, EveryFrameOfBothDirectionsIsAnEthernetFrame) {
  ASSERT_TRUE(S.Run({"hostinfo"}, &Error)) << Error;
  ASSERT_EQ(Stub.Requests.size(), 1u);
  char Why[PCAP_ERRBUF_SIZE];
  pcap_t *P = pcap_open_offline(Path.c_str(), Why);
  ASSERT_NE(P, nullptr) << Why;
  EXPECT_EQ(pcap_datalink(P), DLT_EN10MB);
  std::vector<std::vector<uint8_t>> Frames;
  pcap_pkthdr *Header;
  const u_char *Data;
  while (pcap_next_ex(P, &Header, &Data) == 1)
    Frames.emplace_back(Data, Data + Header->caplen);
  pcap_close(P);
  ASSERT_EQ(Frames.size(), 2u);
  EXPECT_EQ(Frames[0].size(), 50u);
  EXPECT_EQ(Frames[0][42], DEBUG_REQUEST_HOST_INFO);
  EXPECT_EQ(Frames[1].size(), 62u);
  EXPECT_EQ(Frames[1][42], DEBUG_REQUEST_HOST_INFO | DEBUG_REQUEST_REPLY);
}

// A script is lines of text: read from a file or a stream (the shell's
// <(...)), and refused with its reason when it is a directory or more than
// a script holds. The refusals come first: a reader that took them would
// go on reading /dev/zero without end.
TEST(Script, CommandsComeOneALineAndWhatIsNoScriptIsRefused) {
  fwtest::TempFolder Scratch("debuglink-script");
  const std::string Dir = Scratch.Folder();
  const std::string Big = Dir + "/big", Fifo = Dir + "/fifo";
  std::string Lines;
  while (Lines.size() <= kMaxScriptBytes)
    Lines += "regs\n";
  FILE *F = fopen(Big.c_str(), "w");
  ASSERT_NE(F, nullptr);
  fwrite(Lines.data(), 1, Lines.size(), F);
  fclose(F);
  struct Case {
    std::string Path, Reason;
  } const Refused[] = {
      {Dir, "script '" + Dir + "' is a directory"},
      {Big, "script '" + Big + "' is 1.0 MiB (" + std::to_string(Lines.size()) +
                " bytes); a script may have at most 1 MiB"},
      {Dir + "/missing", "cannot read script '" + Dir + "/missing': No such file or directory"},
      {"/dev/zero", "script '/dev/zero' is larger than 1 MiB, the most a script may have"},
  };
  for (const Case &C : Refused) {
    std::vector<std::vector<std::string>> Commands;
    std::string Error;
    ASSERT_FALSE(ReadScript(C.Path, &Commands, &Error)) << C.Path;
    EXPECT_EQ(Error, C.Reason);
  }

  // A stream, as the shell's <(...) gives it.
  ASSERT_EQ(mkfifo(Fifo.c_str(), 0644), 0);
  std::thread Writer([&] {
    FILE *W = fopen(Fifo.c_str(), "w");
    fputs("# be the stub's host\nconnect\n\nread 0x1000 16   # a comment\n", W);
    fclose(W);
  });
  std::vector<std::vector<std::string>> Commands;
  std::string Error;
  EXPECT_TRUE(ReadScript(Fifo, &Commands, &Error)) << Error;
  Writer.join();
  EXPECT_EQ(Commands,
            (std::vector<std::vector<std::string>>{{"connect"}, {"read", "0x1000", "16"}}));
}

} // namespace
