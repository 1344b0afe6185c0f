// The Debian package: packaging/deb-version's versions sort as releases do, and `make deb`'s
// build (packaging/build-deb) gives a package that lintian accepts, with the programs, the
// manual pages, the enabled unit and the default file as a conffile, and with the version its
// own tavrel reports.
#include <chrono>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ops/files.h"
#include "support/process.h"

namespace tavrel::ops {
namespace {

using namespace std::chrono_literals;
using testsupport::OnPath;
using testsupport::Process;

const std::string kPackaging = std::string(TAVREL_SOURCE_DIR) + "/packaging";

std::string Trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

std::string DebVersion(const std::string& version) {
  const auto r = Process::Run({kPackaging + "/deb-version", version});
  EXPECT_EQ(r.status, 0) << r.err;
  return Trimmed(r.out);
}

TEST(DebVersionTest, TurnsProgramVersionsIntoDebianVersions) {
  const struct {
    std::string version;
    std::string want;
  } cases[] = {
      {"v1.2.3", "1.2.3"},
      {"1.2.3", "1.2.3"},
      {"1.2.3-rc.1", "1.2.3~rc.1"},
      {"v1.2.3-4-gabc1234", "1.2.3+git4.gabc1234"},
      {"1.2.3-rc.1-4-gabc1234", "1.2.3~rc.1+git4.gabc1234"},
      {"1.2.3-4-gabc1234-dirty", "1.2.3+git4.gabc1234+dirty"},
      {"afde181", "0.0.0~afde181"},
      {"932b9e9", "0.0.0~932b9e9"},
      {"932b9e9-dirty", "0.0.0~932b9e9+dirty"},
      {"dev", "0.0.0~dev"},
      {"1.0_beta", "1.0.beta"},
  };
  for (const auto& c : cases) {
    const std::string got = DebVersion(c.version);
    EXPECT_EQ(got, c.want) << c.version;
    const auto valid = Process::Run({"dpkg", "--validate-version", got});
    EXPECT_EQ(valid.status, 0) << got << ": " << valid.err;
  }
}

// Upgrades go the way releases do: pre-releases and untagged builds before the release, builds
// past a tag after it.
TEST(DebVersionTest, SortsAsReleasesDo) {
  const std::vector<std::string> ascending = {"afde181",          "0.1.0-rc.1",        "0.1.0",
                                              "0.1.0-3-gabc1234", "0.1.0-12-g0123abc", "0.2.0"};
  for (size_t i = 0; i + 1 < ascending.size(); ++i) {
    const std::string a = DebVersion(ascending[i]), b = DebVersion(ascending[i + 1]);
    const auto r = Process::Run({"dpkg", "--compare-versions", a, "lt", b});
    EXPECT_EQ(r.status, 0) << a << " does not sort before " << b;
  }
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Whether a line of `dpkg-deb --contents` (ls -l style) ends with " <path>".
bool Listed(const std::string& contents, const std::string& path) {
  for (const auto& line : Lines(contents)) {
    const size_t n = path.size();
    if (line.size() > n && line.compare(line.size() - n, n, path) == 0 &&
        line[line.size() - n - 1] == ' ') {
      return true;
    }
  }
  return false;
}

TEST(DebPackageTest, BuildsPassesLintianAndHoldsTheService) {
  for (const char* tool : {"dpkg-buildpackage", "dh", "lintian"}) {
    if (!OnPath(tool)) GTEST_SKIP() << tool << " missing (packages dpkg-dev, debhelper, lintian)";
  }
  const std::string dir = TempDir();
  // A build of every module from scratch; the safety limit stays below the test's in ctest.
  const auto built = Process::Run({kPackaging + "/build-deb", dir + "/out"}, 1400s);
  ASSERT_TRUE(built.status.has_value()) << "the package build did not finish";
  ASSERT_EQ(*built.status, 0) << built.err;
  const std::string deb = Trimmed(built.out);
  ASSERT_TRUE(Exists(deb)) << built.out;

  const auto lint = Process::Run({"lintian", "--fail-on", "error", deb}, 300s);
  EXPECT_EQ(lint.status, 0) << lint.out << lint.err;
  EXPECT_EQ(lint.out.find("E: "), std::string::npos) << lint.out;

  const auto list = Process::Run({"dpkg-deb", "--contents", deb});
  ASSERT_EQ(list.status, 0) << list.err;
  for (const char* path :
       {"./usr/sbin/tavrel", "./usr/bin/tavrel-replay", "./usr/share/man/man8/tavrel.8.gz",
        "./usr/share/man/man1/tavrel-replay.1.gz", "./lib/systemd/system/tavrel.service",
        "./etc/default/tavrel", "./usr/share/tavrel/prometheus/tavrel.rules.yml",
        "./usr/share/tavrel/grafana/tavrel.json", "./usr/share/doc/tavrel/copyright"}) {
    EXPECT_TRUE(Listed(list.out, path)) << path << " not in the package:\n" << list.out;
  }

  const std::string root = dir + "/root", control = dir + "/control";
  ASSERT_EQ(Process::Run({"dpkg-deb", "--extract", deb, root}).status, 0);
  ASSERT_EQ(Process::Run({"dpkg-deb", "--control", deb, control}).status, 0);
  const std::string unit = ReadFile(root + "/lib/systemd/system/tavrel.service");
  EXPECT_EQ(Setting(unit, "ExecStart"), "/usr/sbin/tavrel $TAVREL_ARGS");
  EXPECT_EQ(Setting(unit, "EnvironmentFile"), "-/etc/default/tavrel");
  // An edited default file survives upgrades, and the unit is enabled on installation.
  EXPECT_EQ(Lines(ReadFile(control + "/conffiles")),
            std::vector<std::string>{"/etc/default/tavrel"});
  EXPECT_NE(ReadFile(control + "/postinst").find("deb-systemd-helper enable 'tavrel.service'"),
            std::string::npos);

  // The package's version is the one its tavrel reports.
  const auto reported = Process::Run({root + "/usr/sbin/tavrel", "-version"});
  ASSERT_EQ(reported.status, 0) << reported.err;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(reported.out, m, std::regex(R"(^tavrel (\S+) )"))) << reported.out;
  const auto field = Process::Run({"dpkg-deb", "--field", deb, "Version"});
  EXPECT_EQ(Trimmed(field.out), DebVersion(m[1])) << reported.out;
}

}  // namespace
}  // namespace tavrel::ops
