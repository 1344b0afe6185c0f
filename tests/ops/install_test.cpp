// What `cmake --install` puts in place, and whether it works as installed: the programs, the
// manual pages (checked against each program's -h), the /etc/default file (its flags parse),
// and the systemd unit (systemd-analyze accepts it, its sandbox scores low, and its
// capabilities alone let an unprivileged user capture).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <ostream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>

#include "ops/files.h"
#include "support/ports.h"
#include "support/process.h"
#include "support/wait.h"

namespace tavrel::ops {
namespace {

using namespace std::chrono_literals;
using testsupport::FreePort;
using testsupport::OnPath;
using testsupport::Process;
using testsupport::WaitUntil;

struct Installation {
  std::string prefix;
  Process::Result result;
  std::string Path(const std::string& relative) const { return prefix + "/" + relative; }
  std::string Unit() const { return Path("lib/systemd/system/tavrel.service"); }
};

// One installation for all tests of the program.
const Installation& Installed() {
  static const Installation kInstallation = [] {
    Installation i{.prefix = TempDir(), .result = {}};
    i.result =
        Process::Run({CMAKE_COMMAND, "--install", TAVREL_BUILD_DIR, "--prefix", i.prefix}, 120s);
    return i;
  }();
  return kInstallation;
}

class InstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(Installed().result.status, 0) << Installed().result.out << Installed().result.err;
  }
  const Installation& inst_ = Installed();
};

TEST_F(InstallTest, PutsEveryFileInPlace) {
  struct File {
    std::string path;
    bool executable;
  };
  const std::vector<File> files = {
      {"sbin/tavrel", true},
      {"bin/tavrel-replay", true},
      {"share/man/man8/tavrel.8", false},
      {"share/man/man1/tavrel-replay.1", false},
      {"etc/default/tavrel", false},
      {"lib/systemd/system/tavrel.service", false},
      {"share/tavrel/prometheus/tavrel.rules.yml", false},
      {"share/tavrel/grafana/tavrel.json", false},
  };
  for (const auto& f : files) {
    const std::string path = inst_.Path(f.path);
    EXPECT_TRUE(Exists(path)) << path;
    EXPECT_EQ(::access(path.c_str(), X_OK) == 0, f.executable) << path;
  }
}

TEST_F(InstallTest, InstalledProgramsRun) {
  const auto version = Process::Run({inst_.Path("sbin/tavrel"), "-version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_TRUE(std::regex_match(version.out, std::regex("tavrel \\S+ \\(rev \\S+\\)\n")))
      << version.out;
  const auto help = Process::Run({inst_.Path("bin/tavrel-replay"), "-h"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.err.find("-evict-at-end"), std::string::npos) << help.err;
}

TEST_F(InstallTest, UnitStartsTheInstalledProgramWithTheDefaultFile) {
  const std::string unit = ReadFile(inst_.Unit());
  EXPECT_EQ(Setting(unit, "ExecStart"), inst_.Path("sbin/tavrel") + " $TAVREL_ARGS");
  // "-": an absent file is no error.
  const std::string environment = Setting(unit, "EnvironmentFile");
  EXPECT_EQ(environment.substr(0, 1), "-");
  EXPECT_EQ(environment.substr(1), inst_.Path("etc/default/tavrel"));
}

// A flag the program does not know would make the service fail at every start.
TEST_F(InstallTest, DefaultFileFlagsParse) {
  const std::string args = Setting(ReadFile(inst_.Path("etc/default/tavrel")), "TAVREL_ARGS");
  ASSERT_FALSE(args.empty());
  std::vector<std::string> argv = {inst_.Path("sbin/tavrel")};
  for (auto& w : Words(args)) argv.push_back(w);
  // -version exits at once, but only once every flag before it has parsed.
  argv.emplace_back("-version");
  const auto r = Process::Run(argv, 30s);
  EXPECT_EQ(r.status, 0) << args << "\n" << r.err;
}

// ---- The systemd unit -----------------------------------------------------------------------

TEST_F(InstallTest, SystemdAnalyzeVerifiesTheUnit) {
  if (!OnPath("systemd-analyze")) GTEST_SKIP() << "systemd-analyze (package systemd) missing";
  // Documentation=man:tavrel(8) is looked up too: in the installed manual pages.
  const auto r = Process::Run(
      {"env", "MANPATH=" + inst_.Path("share/man"), "systemd-analyze", "verify", inst_.Unit()},
      60s);
  EXPECT_EQ(r.status, 0) << r.err;
  // Unknown keys and values it cannot parse are only warnings: none is expected.
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "");
}

TEST_F(InstallTest, UnitSandboxExposureIsLow) {
  if (!OnPath("systemd-analyze")) GTEST_SKIP() << "systemd-analyze (package systemd) missing";
  const auto r = Process::Run({"systemd-analyze", "security", "--offline=true", inst_.Unit()}, 60s);
  ASSERT_EQ(r.status, 0) << r.err;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(
      r.out, m, std::regex(R"(Overall exposure level for tavrel\.service: (\d+\.\d+))")))
      << r.out;
  // 0 is fully locked down, 10 not at all; a packet capture with CAP_NET_RAW scores 2.0. Up to
  // 2.5 allows for systemd versions weighing a setting differently, not for a lost setting.
  EXPECT_LE(std::stod(m[1]), 2.5) << r.out;
}

// The capabilities of "CAP_A CAP_B" as setpriv writes them: "-all,+a,+b".
std::string SetprivCaps(const std::string& unit_value) {
  std::string out = "-all";
  for (const auto& cap : Words(unit_value)) {
    std::string name = cap.substr(cap.rfind("CAP_", 0) == 0 ? 4 : 0);
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    out += ",+" + name;
  }
  return out;
}

// The unit's user has no rights of its own: everything comes from its capabilities. The same
// set given to "nobody" must capture, promiscuous mode included (tavrel's default).
TEST_F(InstallTest, UnitCapabilitiesAloneLetAnUnprivilegedUserCapture) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to hand capabilities to another user";
  if (!OnPath("setpriv")) GTEST_SKIP() << "setpriv (package util-linux) missing";
  const std::string unit = ReadFile(inst_.Unit());
  const std::string ambient = SetprivCaps(Setting(unit, "AmbientCapabilities"));
  const std::string bounding = SetprivCaps(Setting(unit, "CapabilityBoundingSet"));
  const uint16_t sip = FreePort(testsupport::Protocol::kUDP);
  const uint16_t http = FreePort();

  Process tavrel({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                  "--inh-caps=" + ambient, "--ambient-caps=" + ambient,
                  "--bounding-set=" + bounding, "--no-new-privs", inst_.Path("sbin/tavrel"),
                  "-iface", "lo", "-bpf", "udp port " + std::to_string(sip), "-listen",
                  "127.0.0.1:" + std::to_string(http), "-node-id", "ops"});
  ASSERT_TRUE(tavrel.WaitForStdout("starting capture")) << tavrel.Out() << tavrel.Err();
  httplib::Client client("127.0.0.1", http);
  ASSERT_TRUE(WaitUntil([&] {
    auto res = client.Get("/-/ready");
    return res && res->status == 200;
  })) << tavrel.Out();
  // It really runs as nobody with CAP_NET_RAW (bit 13) and nothing else.
  const std::string status = ReadFile("/proc/" + std::to_string(tavrel.Pid()) + "/status");
  EXPECT_NE(status.find("\nUid:\t65534\t65534\t"), std::string::npos) << status;
  EXPECT_NE(status.find("CapEff:\t0000000000002000\n"), std::string::npos) << status;

  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(sip);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const std::string options =
      "OPTIONS sip:probe@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:5099;branch=z9hG4bK1\r\n"
      "From: <sip:ops@example.com>;tag=1\r\nTo: <sip:probe@example.org>\r\nCall-ID: ops-1\r\n"
      "CSeq: 1 OPTIONS\r\nContent-Length: 0\r\n\r\n";
  const auto* addr = reinterpret_cast<const sockaddr*>(&to);
  EXPECT_EQ(::sendto(fd, options.data(), options.size(), 0, addr, sizeof to),
            static_cast<ssize_t>(options.size()));
  ::close(fd);

  const std::regex counted(R"(tavrel_sip_messages_total\{[^}]*method="OPTIONS"[^}]*\} 1\b)");
  std::string body;
  EXPECT_TRUE(WaitUntil([&] {
    auto res = client.Get("/metrics");
    if (res) body = res->body;
    return std::regex_search(body, counted);
  })) << body;
}

// ---- Manual pages ---------------------------------------------------------------------------

struct Page {
  std::string program;
  std::string page;
};

// Names the case in test listings (gtest would print the bytes otherwise).
void PrintTo(const Page& p, std::ostream* os) {
  *os << p.page;
}

class ManPageTest : public InstallTest, public ::testing::WithParamInterface<Page> {};

TEST_P(ManPageTest, FormatsWithoutWarnings) {
  if (!OnPath("groff")) GTEST_SKIP() << "groff (package groff-base) missing";
  const auto r = Process::Run({"groff", "-man", "-ww", "-z", inst_.Path(GetParam().page)}, 60s);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
}

// Every flag that -h lists, written as roff writes a dash ("\-"), followed by something that
// cannot continue a flag name.
TEST_P(ManPageTest, DocumentsEveryFlagOfTheProgram) {
  const auto help = Process::Run({inst_.Path(GetParam().program), "-h"});
  ASSERT_EQ(help.status, 0);
  const std::string page = ReadFile(inst_.Path(GetParam().page));
  const std::regex flag_line(R"(^  -([A-Za-z0-9_.-]+))");
  std::istringstream in(help.err);
  int flags = 0;
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    if (!std::regex_search(line, m, flag_line)) continue;
    ++flags;
    std::string roff = "\\-";
    for (char c : m[1].str()) {
      if (c == '-') roff.push_back('\\');
      roff.push_back(c);
    }
    bool found = false;
    for (auto at = page.find(roff); at != std::string::npos && !found;
         at = page.find(roff, at + 1)) {
      const size_t end = at + roff.size();
      found = end == page.size() ||
              !(std::isalnum(static_cast<unsigned char>(page[end])) || page[end] == '_' ||
                page[end] == '.' || page.compare(end, 2, "\\-") == 0);
    }
    EXPECT_TRUE(found) << GetParam().page << " does not document -" << m[1];
  }
  EXPECT_GT(flags, 5) << "no flags read from -h:\n" << help.err;
}

INSTANTIATE_TEST_SUITE_P(Programs, ManPageTest,
                         ::testing::Values(Page{"sbin/tavrel", "share/man/man8/tavrel.8"},
                                           Page{"bin/tavrel-replay",
                                                "share/man/man1/tavrel-replay.1"}),
                         [](const auto& info) {
                           return info.param.program.substr(info.param.program.find('/') + 1) ==
                                          "tavrel"
                                      ? std::string("tavrel")
                                      : std::string("tavrel_replay");
                         });

}  // namespace
}  // namespace tavrel::ops
