// The debuglink client's session against a stand-in stub on its line:
// replies decoded, the connect's ports, notices acknowledged, the terminal
// query answered, requests sent again and then given up, malformed and
// misrouted replies refused, the boot log read oldest first, and the
// capture file read back through libpcap.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <map>
#include <sstream>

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
  ReplyTo = 0x9999;
  EXPECT_FALSE(Run({"version"}));
  EXPECT_NE(Error.find("misrouted reply"), std::string::npos) << Error;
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
  EXPECT_NE(Out.str().find("exception notice 5: kind 6, code 2\n"), std::string::npos);
  EXPECT_NE(Out.str().find("version: 12.1 (0, 0)\n"), std::string::npos);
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

TEST_F(ClientTest, MalformedRepliesFailTheCommand) {
  const struct {
    const char *What;
    std::vector<std::string> Command;
    std::function<std::vector<uint8_t>(const std::vector<uint8_t> &)> Reply;
  } Cases[] = {
      // A fault inside the stub ended the reply early: it says 28 bytes.
      {"a reply cut short",
       {"read", "0x1000", "16"},
       [](const std::vector<uint8_t> &R) {
         std::vector<uint8_t> B = StubReply(R, std::vector<uint8_t>(20, 0), kPort);
         B.resize(B.size() - 16);
         return B;
       }},
      {"a read with fewer bytes than asked",
       {"read", "0x1000", "16"},
       [](const std::vector<uint8_t> &R) {
         return StubReply(R, std::vector<uint8_t>(12, 0), kPort);
       }},
      {"a text command's short answer",
       {"cpuid", "1"},
       [](const std::vector<uint8_t> &R) {
         return StubReply(R, std::vector<uint8_t>(89, 0), kPort);
       }},
      {"a version string without its zero",
       {"versionstring"},
       [](const std::vector<uint8_t> &R) {
         return StubReply(R, {'E', 'F', 'I'}, kPort);
       }},
      {"a reply from another port",
       {"hostinfo"},
       [](const std::vector<uint8_t> &R) {
         std::vector<uint8_t> B = StubReply(R, U32s({1, 2, 3}), kPort);
         B[35] = 0;
         return B;
       }},
  };
  for (const auto &C : Cases) {
    SCOPED_TRACE(C.What);
    Stub.Responder = [&](const std::vector<uint8_t> &R) { return Frame(C.Reply(R)); };
    EXPECT_FALSE(Run(C.Command));
    EXPECT_FALSE(Error.empty());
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

TEST(ClientCapture, EveryFrameOfBothDirectionsIsAnEthernetFrame) {
  char Path[] = "/tmp/debuglink-capture-XXXXXX";
  int Fd = mkstemp(Path);
  ASSERT_GE(Fd, 0);
  close(Fd);
  {
    Capture Pcap;
    std::string Error;
    ASSERT_TRUE(Pcap.Open(Path, &Error)) << Error;
    FakeStub Stub;
    Stub.Responder = [](const std::vector<uint8_t> &R) {
      return Frame(StubReply(R, U32s({1, 2, 3}), kPort));
    };
    std::ostringstream Out;
    Options O;
    O.Pcap = &Pcap;
    Session S(Stub, Out, O);
    ASSERT_TRUE(S.Run({"hostinfo"}, &Error)) << Error;
    ASSERT_EQ(Stub.Requests.size(), 1u);
  }
  char Why[PCAP_ERRBUF_SIZE];
  pcap_t *P = pcap_open_offline(Path, Why);
  ASSERT_NE(P, nullptr) << Why;
  EXPECT_EQ(pcap_datalink(P), DLT_EN10MB);
  std::vector<std::vector<uint8_t>> Frames;
  pcap_pkthdr *Header;
  const u_char *Data;
  while (pcap_next_ex(P, &Header, &Data) == 1)
    Frames.emplace_back(Data, Data + Header->caplen);
  pcap_close(P);
  unlink(Path);
  ASSERT_EQ(Frames.size(), 2u);
  EXPECT_EQ(Frames[0].size(), 50u);
  EXPECT_EQ(Frames[0][42], DEBUG_REQUEST_HOST_INFO);
  EXPECT_EQ(Frames[1].size(), 62u);
  EXPECT_EQ(Frames[1][42], DEBUG_REQUEST_HOST_INFO | DEBUG_REQUEST_REPLY);
}

} // namespace
