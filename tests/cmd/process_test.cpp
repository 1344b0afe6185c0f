// The tavrel program as a process: exit statuses, the messages of start-up failures, and a
// start and stop on the loopback interface (which needs CAP_NET_RAW and skips without).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

#include "support/ports.h"
#include "support/process.h"

namespace {

using tavrel::testsupport::Process;

// The path comes from a build macro. The program repeats the path in its usage text, so the
// expected messages are put together from this constant.
const std::string kBinary = TAVREL_BINARY;

// Every started program gets its own listener port.
std::string ListenFlag() {
  // Joined with an equals sign, the flag stays a single argument and fits anywhere in an argument
  // list.
  return "-listen=127.0.0.1:" + std::to_string(tavrel::testsupport::FreePort());
}

// The JSON log line on stdout whose msg is msg, or "".
std::string LogLine(const std::string& out, const std::string& msg) {
  // The search includes the key and both quotes, so the whole message has to match, not a part of
  // it. The text is not escaped here and must be given as it stands in the JSON. The first
  // matching line wins, and tests compare the result with an empty string to prove that a message
  // was not logged.
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    if (line.find("\"msg\":\"" + msg + "\"") != std::string::npos) return line;
  }
  return "";
}

// Call this only after waiting for a capture message, since before that the error naming the
// capability may not have been printed.
bool NoCaptureRights(const std::string& out) {
  return out.find("CAP_NET_RAW") != std::string::npos;
}

TEST(TavrelProcessTest, VersionBannerWinsOverEverything) {
  // The same log level on its own ends the program with status 1, so status 0 here shows that
  // -version is acted on before the level is checked.
  const auto r = Process::Run({kBinary, "-log.level=warning", "-version"});
  EXPECT_EQ(r.status, 0);
  // A semantic version: X.Y.Z, with a pre-release and build metadata between tags.
  EXPECT_TRUE(
      std::regex_match(r.out, std::regex(R"(tavrel (0|[1-9]\d*)\.(0|[1-9]\d*)\.(0|[1-9]\d*))"
                                         R"((-[0-9A-Za-z.]+)?(\+[0-9A-Za-z.]+)? \(rev \S+\)\n)")))
      << r.out;
  EXPECT_EQ(r.err, "");
}

TEST(TavrelProcessTest, CommandLineErrorsExitTwo) {
  const auto r = Process::Run({kBinary, "-x"});
  EXPECT_EQ(r.status, 2);
  // Calling rfind with position 0 tests only the start of the text. The full usage is compared in
  // the flag tests, so the first lines are enough here.
  EXPECT_EQ(r.err.rfind("flag provided but not defined: -x\nUsage of " + kBinary + ":\n", 0), 0u)
      << r.err;
  EXPECT_EQ(r.out, "");

  // The port flag is unsigned, so a negative number is already a parse error. The valid switch in
  // front of it must not change that.
  const auto bad = Process::Run({kBinary, "-promisc", "-rtp-port-low=-1"});
  EXPECT_EQ(bad.status, 2);
  EXPECT_EQ(bad.err.rfind("invalid value \"-1\" for flag -rtp-port-low: parse error\n", 0), 0u);
}

TEST(TavrelProcessTest, LeftoverArgumentsExitTwo) {
  const auto r = Process::Run({kBinary, "-promisc", "false", "-iface", "lo"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err.rfind("unexpected argument \"false\", a switch takes a value only as "
                        "-promisc=false\nUsage of " +
                            kBinary + ":\n",
                        0),
            0u)
      << r.err;
  EXPECT_EQ(r.out, "");
}

TEST(TavrelProcessTest, HelpExitsZeroWithUsage) {
  for (const char* h : {"-h", "--help"}) {
    const auto r = Process::Run({kBinary, h});
    EXPECT_EQ(r.status, 0);
    // The usage comes first on stderr, with no error line before it, unlike in the failing cases.
    EXPECT_EQ(r.err.rfind("Usage of " + kBinary + ":\n  -assembly_debug_log\n", 0), 0u);
    // This is the last flag of the usage, so finding it shows that the text was printed to its
    // end.
    EXPECT_NE(r.err.find("  -web.max-requests int\n"), std::string::npos);
  }
}

TEST(TavrelProcessTest, BadLogLevelUsesThePlainLog) {
  const auto r = Process::Run({kBinary, "-log.level", "warning"});
  EXPECT_EQ(r.status, 1);
  // Other start-up failures are JSON on stdout; this one is a timestamped plain line on stderr.
  // The pattern has to match the entire output, so a second line would fail the test.
  EXPECT_TRUE(std::regex_match(
      r.err,
      std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d ERROR invalid log level level=warning\n)")))
      << r.err;
  EXPECT_EQ(r.out, "");
}

TEST(TavrelProcessTest, CollectorCheckExitsOne) {
  // RTP metrics are on by default and no Redis address is given, so switching SIP off is enough to
  // trigger the check. The interface is missing as well, which shows which of the two failures is
  // found first.
  const auto r =
      Process::Run({kBinary, "-collector.sip=false", "-iface", "no-such-if0", ListenFlag()});
  EXPECT_EQ(r.status, 1);
  const std::string line = LogLine(r.out, "invalid collector configuration");
  EXPECT_NE(line.find("\"level\":\"ERROR\""), std::string::npos) << r.out;
  // The closing brace in the pattern pins the reason as the last field of the log line.
  EXPECT_NE(line.find(R"("reason":"collector.rtp requires redis-addr when collector.sip=false"})"),
            std::string::npos)
      << line;
  EXPECT_EQ(LogLine(r.out, "failed to start capture"), "");  // checked before the capture
}

TEST(TavrelProcessTest, MissingInterfaceFailsToStartCapture) {
  // The level INFO+2 has to be accepted: a refused level would end the run with the plain message
  // instead of this JSON line.
  const auto r =
      Process::Run({kBinary, "-iface", "no-such-if0", "-log.level", "INFO+2", ListenFlag()});
  EXPECT_EQ(r.status, 1);
  const std::string line = LogLine(r.out, "failed to start capture");
  EXPECT_NE(line.find("\"level\":\"ERROR\""), std::string::npos) << r.out;
  // The backslashes are literal, because the quotes around the name are escaped inside the JSON
  // string. The pattern stops after the colon, leaving the rest of the cause open.
  EXPECT_NE(line.find(R"("err":"open interface \"no-such-if0\": )"), std::string::npos) << line;
}

TEST(TavrelProcessTest, CallRecordsFileThatCannotBeOpenedStopsTheStart) {
  // Both the file and the interface are bad, so the message shows which one the program tries
  // first.
  const auto r = Process::Run({kBinary, "-iface", "no-such-if0", "-calls.file",
                               "/nonexistent-dir/calls.jsonl", ListenFlag()});
  EXPECT_EQ(r.status, 1);
  const std::string line = LogLine(r.out, "failed to open call records");
  EXPECT_NE(line.find("\"level\":\"ERROR\""), std::string::npos) << r.out;
  EXPECT_NE(
      line.find(
          R"("err":"open call records file \"/nonexistent-dir/calls.jsonl\": No such file or directory")"),
      std::string::npos)
      << line;
  EXPECT_EQ(LogLine(r.out, "failed to start capture"), "");  // checked before the capture
}

// A socket that holds a loopback port, as another program would.
class TakenPort {
 public:
  // Port 0 lets the kernel choose, and getsockname then writes the chosen port back into the
  // address. If any call in the chain fails, port_ stays 0, which the test using this class checks
  // before it goes on.
  TakenPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 1) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
      port_ = ntohs(a.sin_port);
    }
  }
  ~TakenPort() { ::close(fd_); }
  // The object owns the descriptor; a copy would close it a second time.
  TakenPort(const TakenPort&) = delete;
  TakenPort& operator=(const TakenPort&) = delete;
  int Port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST(TavrelProcessTest, ListenerThatCannotStartExitsOne) {
  // Lives to the end of the test, so the port stays occupied during each run below.
  const TakenPort taken;
  ASSERT_NE(taken.Port(), 0);
  const std::string addr = "127.0.0.1:" + std::to_string(taken.Port());
  // The process id keeps test programs that run at the same time out of each other's directory.
  const std::string dir = ::testing::TempDir() + "tavrel-process-web-" + std::to_string(getpid());
  std::filesystem::create_directories(dir);
  const std::string config = dir + "/web.yml";
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // the program reads it. It names a key but no certificate.
  std::ofstream(config) << "tls_server_config:\n  key_file: x.key\n";
  struct Case {
    std::vector<std::string> flags;
    std::string err;
  };
  // The second case listens on a free port, so its failure can come only from the config file.
  const std::vector<Case> cases = {
      {{"-listen", addr}, "listen tcp " + addr + ": bind: address already in use"},
      {{ListenFlag(), "-web.config.file", config}, "missing one of cert or cert_file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    // The interface does not exist: only a listener checked before the capture fails here
    // with the listener's error.
    std::vector<std::string> argv = {kBinary, "-iface", "no-such-if0"};
    argv.insert(argv.end(), c.flags.begin(), c.flags.end());
    const auto r = Process::Run(argv);
    EXPECT_EQ(r.status, 1);
    const std::string line = LogLine(r.out, "failed to start metrics server");
    EXPECT_NE(line.find("\"level\":\"ERROR\""), std::string::npos) << r.out;
    EXPECT_NE(line.find("\"err\":\"" + c.err + "\""), std::string::npos) << line;
    EXPECT_EQ(LogLine(r.out, "failed to start capture"), "");
  }
  std::filesystem::remove_all(dir);
}

TEST(TavrelProcessTest, HalfSetRTPRangeIsAWarning) {
  struct Case {
    std::vector<std::string> flags;
    std::string reason;  // empty: no warning
  };
  // The last two cases, a proper range and no range at all, must stay silent. The reasons are the
  // texts that RTPRangeProblem returns.
  const std::vector<Case> cases = {
      {{"-rtp-port-low", "10000"}, "only one end of the range is set"},
      {{"-rtp-port-high", "20000"}, "only one end of the range is set"},
      {{"-rtp-port-low", "20000", "-rtp-port-high", "10000"}, "the low end is above the high end"},
      {{"-rtp-port-low", "10000", "-rtp-port-high", "20000"}, ""},
      {{}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.flags));
    std::vector<std::string> argv = {kBinary, "-iface", "no-such-if0", ListenFlag()};
    argv.insert(argv.end(), c.flags.begin(), c.flags.end());
    const auto r = Process::Run(argv);
    EXPECT_EQ(r.status, 1);  // the missing interface; the warning comes first
    const std::string line = LogLine(r.out, "RTP port range is off");
    if (c.reason.empty()) {
      EXPECT_EQ(line, "");
    } else {
      EXPECT_NE(line.find("\"level\":\"WARN\""), std::string::npos) << r.out;
      EXPECT_NE(line.find("\"reason\":\"" + c.reason + "\""), std::string::npos) << line;
    }
  }
}

TEST(TavrelProcessTest, StartsOnLoopbackAndStopsOnSIGTERM) {
  Process p(
      {kBinary, "-iface", "lo", "-rtp-port-low", "10000", "-rtp-port-high", "20000", ListenFlag()});
  // Waits for either outcome, so a machine without capture rights reaches the skip below instead
  // of waiting in vain for a capture that cannot start.
  ASSERT_TRUE(p.WaitStdout([](const std::string& s) {
    return s.find("starting capture") != std::string::npos ||
           s.find("failed to start capture") != std::string::npos;
  })) << p.Out()
      << p.Err();
  if (NoCaptureRights(p.Out())) GTEST_SKIP() << "no capture rights on lo (needs CAP_NET_RAW)";
  const std::string start = LogLine(p.Out(), "starting capture");
  // The default filter is put in parentheses and joined with the RTP port range and a clause for
  // fragments. That clause matches a nonzero fragment offset in UDP packets: later fragments carry
  // no UDP header, so no port test could match them. The raw strings need their x delimiter
  // because the text contains a closing parenthesis followed by a quote, which would end a plain
  // raw string.
  const std::string want =
      R"x("level":"INFO","msg":"starting capture","iface":"lo","bpf":"(udp port 5060 or tcp )x"
      R"x(port 5060 or udp port 5061 or tcp port 5061) or (udp portrange 10000-20000) or )x"
      R"x((ip[6:2] & 0x1fff != 0 and ip proto 17)",)x"
      R"x("collector.capture":true,"collector.sip":true,"collector.rtp":true})x";
  EXPECT_NE(start.find(want), std::string::npos) << start;
  p.Signal(SIGTERM);
  // Status 0 shows that the program handled the signal and left by itself rather than being killed
  // by it.
  EXPECT_EQ(p.Wait(), 0);
  EXPECT_NE(LogLine(p.Out(), "shutting down"), "") << p.Out();
}

TEST(TavrelProcessTest, SIGINTStopsToo) {
  Process p({kBinary, "-iface", "lo", ListenFlag()});
  // The word occurs both in the success message and in the failure message, so either one ends the
  // wait.
  ASSERT_TRUE(
      p.WaitStdout([](const std::string& s) { return s.find("capture") != std::string::npos; }));
  if (NoCaptureRights(p.Out())) GTEST_SKIP() << "no capture rights on lo (needs CAP_NET_RAW)";
  p.Signal(SIGINT);
  EXPECT_EQ(p.Wait(), 0);
  EXPECT_NE(LogLine(p.Out(), "shutting down"), "");
}

TEST(TavrelProcessTest, RedisPasswordNeverShows) {
  // Gives the password in both spellings, joined and as a separate argument, and turns on debug
  // logging so that the check of the output covers the most detailed log.
  Process p({kBinary, "-iface", "lo", ListenFlag(), "-redis-password=hunter2-eq",
             "--redis-password", "hunter2-next", "-log.level=debug"});
  ASSERT_TRUE(
      p.WaitStdout([](const std::string& s) { return s.find("capture\"") != std::string::npos; }));
  if (NoCaptureRights(p.Out())) GTEST_SKIP() << "no capture rights on lo (needs CAP_NET_RAW)";
  // The kernel serves this file from the argument memory of the running process, so it has to be
  // read before the stop signal is sent, and after the capture message, by which time the blanking
  // must be done.
  std::ifstream cmdline("/proc/" + std::to_string(p.Pid()) + "/cmdline", std::ios::binary);
  const std::string args((std::istreambuf_iterator<char>(cmdline)), {});
  // The flag's name must still be there. This also proves that the file could be read: an empty
  // result would let the next check pass without testing anything.
  EXPECT_NE(args.find("-redis-password="), std::string::npos);
  EXPECT_EQ(args.find("hunter2"), std::string::npos);
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0);
  // Searched after the process has ended, so the messages of the shutdown are covered too.
  EXPECT_EQ(p.Out().find("hunter2"), std::string::npos);
  EXPECT_EQ(p.Err().find("hunter2"), std::string::npos);
}

}  // namespace
