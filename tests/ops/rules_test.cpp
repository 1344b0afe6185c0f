// The Prometheus rules as promtool reads them: the file is valid, and its unit tests (recorded
// values and alerts over series of realistic routes and nodes) pass.
#include <chrono>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/process.h"

namespace tavrel::ops {
namespace {

using namespace std::chrono_literals;
using testsupport::OnPath;
using testsupport::Process;

const std::string kRulesDir = std::string(TAVREL_SOURCE_DIR) + "/dist/prometheus";

struct Check {
  std::string name;
  std::vector<std::string> args;
};

// Names the case in test listings (gtest would print the bytes otherwise).
void PrintTo(const Check& c, std::ostream* os) {
  *os << c.name;
}

class PromtoolTest : public ::testing::TestWithParam<Check> {};

TEST_P(PromtoolTest, Passes) {
  if (!OnPath("promtool")) GTEST_SKIP() << "promtool (package prometheus) missing";
  std::vector<std::string> argv = {"promtool"};
  for (const auto& a : GetParam().args) argv.push_back(a);
  const auto r = Process::Run(argv, 120s);
  ASSERT_TRUE(r.status.has_value()) << "promtool did not finish";
  EXPECT_EQ(*r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("SUCCESS"), std::string::npos) << r.out << r.err;
}

INSTANTIATE_TEST_SUITE_P(
    Rules, PromtoolTest,
    ::testing::Values(Check{"check", {"check", "rules", kRulesDir + "/tavrel.rules.yml"}},
                      Check{"unit_tests", {"test", "rules", kRulesDir + "/tavrel.rules.test.yml"}}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace tavrel::ops
