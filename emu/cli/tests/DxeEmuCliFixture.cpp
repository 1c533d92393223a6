// The helpers of the dxe-emu command-line tests.
#include "emu/cli/tests/DxeEmuCliFixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <regex>

namespace emu::test {

// Every run: the program ended by itself, and neither sanitizer spoke
// (in the plain build these never appear).
void ExpectCleanRun(const ProgramResult &R, const std::string &What) {
  EXPECT_EQ(R.Signal, 0) << What << "\n" << R.Err;
  EXPECT_EQ(R.Err.find("False positive error reports may follow"), std::string::npos)
      << What << "\n"
      << R.Err;
  EXPECT_FALSE(std::regex_search(R.Err, std::regex("==[0-9]+==(ERROR|WARNING): "))) << What << "\n"
                                                                                    << R.Err;
  EXPECT_EQ(R.Err.find("runtime error:"), std::string::npos) << What << "\n" << R.Err;
}

// Everything on standard error is text: no raw byte of a bad input reached
// the terminal.
void ExpectTextOnly(const std::string &Err, const std::string &What) {
  for (unsigned char C : Err)
    if ((C < 0x20 && C != '\n') || C == 0x7F) {
      ADD_FAILURE() << What << ": raw byte " << (int)C << " on standard error:\n" << Err;
      return;
    }
}

// The final line of standard error.
std::string LastLine(const std::string &Err) {
  std::string Text = Err;
  while (!Text.empty() && Text.back() == '\n')
    Text.pop_back();
  size_t Start = Text.rfind('\n');
  return Start == std::string::npos ? Text : Text.substr(Start + 1);
}

// The port of a "COM1 listening" line of standard error, or -1 for any other line.
int Com1ListeningPort(const std::string &Line) {
  std::smatch M;
  if (!std::regex_match(Line, M, std::regex("dxe-emu: COM1 listening on 127\\.0\\.0\\.1:(\\d+)")))
    return -1;
  return std::stoi(M[1]);
}

// A TCP connection to Port on the loopback address; -1 when refused.
int ConnectToLoopback(int Port) {
  int Fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in Address{};
  Address.sin_family = AF_INET;
  Address.sin_port = htons((uint16_t)Port);
  Address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(Fd, (sockaddr *)&Address, sizeof Address) != 0) {
    close(Fd);
    return -1;
  }
  return Fd;
}

// The virtual time of the final line, as printed.
std::string FinalVirtualTime(const std::string &Err) {
  std::smatch M;
  std::string Final = LastLine(Err);
  return std::regex_search(Final, M, std::regex("\\(virtual time ([0-9.]+) s,")) ? M[1].str()
                                                                                 : "none";
}

} // namespace emu::test
