/*
 * Checks the figures computed from finished call records and the two forms in which they are
 * shown. Call builds small records, ComputeStats condenses them into one CallStats, SummaryTable
 * prints that as text, and ReportHTML takes the records and the statistics together to make a
 * page. The expected numbers are worked out by hand, and the rendering tests feed in text with
 * control characters or markup to see how it comes out.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "call_stats.h"
#include "report.h"

namespace tavrel::replay {
namespace {

// Nearest rank: the value at rank ceil(p/100 * n) of the sorted values, worked out by hand.
TEST(ReplayStats, PercentileIsNearestRank) {
  // An empty list gives 0 rather than an error. Two cases pass unsorted values, so Percentile must
  // not rely on sorted input.
  struct Case {
    std::vector<double> values;
    double p;
    double want;
  } cases[] = {
      {{}, 50, 0},
      {{7}, 50, 7},
      {{7}, 95, 7},
      {{4, 1, 3, 2}, 50, 2},                      // rank 2
      {{4, 1, 3, 2}, 95, 4},                      // rank ceil(3.8) = 4
      {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, 50, 5},   // rank 5
      {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, 95, 10},  // rank ceil(9.5) = 10
      {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, 10, 1},   // rank 1
  };
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(Percentile(c.values, c.p), c.want) << c.p;
}

// Each MOS value adds one direction, the first being to_caller. Loss and jitter grow with the
// index so that directions can be told apart: the second one gets loss 0.02 and jitter 0.003.
// Without MOS values the record has no media at all.
callrecords::CallRecord Call(const std::string& id, const std::string& outcome,
                             const std::string& state, std::vector<double> mos_per_dir = {}) {
  callrecords::CallRecord r;
  r.call_id = id;
  r.outcome = outcome;
  r.state = state;
  if (!mos_per_dir.empty()) {
    callrecords::Media m;
    for (size_t i = 0; i < mos_per_dir.size(); ++i) {
      m.directions.push_back({i == 0 ? "to_caller" : "to_callee", "PCMU", 100,
                              static_cast<int64_t>(i), 0.01 * static_cast<double>(i + 1),
                              0.001 * static_cast<double>(i + 2), mos_per_dir[i], std::nullopt});
    }
    r.media = m;
  }
  return r;
}

TEST(ReplayStats, OutcomesASRAndTheWorseDirection) {
  std::vector<callrecords::CallRecord> rs = {
      Call("a", "answered", "terminated", {4.4, 3.1}),
      Call("b", "failed", "failed"),
      Call("c", "evicted", "answered", {2.0}),  // answered, then went idle: answered
      Call("d", "evicted", "ringing"),          // never answered
      Call("e", "canceled", "canceled"),
  };
  rs[0].post_dial_delay_ns = 1'500'000'000;
  rs[1].post_dial_delay_ns = 500'000'000;
  const CallStats s = ComputeStats(rs);
  EXPECT_EQ(s.calls, 5u);
  // The order is not that of first appearance: the evicted calls come before the canceled one in
  // the input but after it here.
  const std::vector<std::pair<std::string, size_t>> want_outcomes = {
      {"answered", 1}, {"failed", 1}, {"canceled", 1}, {"evicted", 2}};
  EXPECT_EQ(s.by_outcome, want_outcomes);
  EXPECT_EQ(s.answered, 2u);
  // Calls a and c count as answered, which gives 2 of 5.
  EXPECT_DOUBLE_EQ(s.asr, 0.4);
  EXPECT_EQ(s.post_dial_delay_seconds.n, 2u);
  // Of the two delays 0.5 s and 1.5 s, p50 takes rank ceil(1.0) = 1 and p95 takes rank ceil(1.9) =
  // 2. Calls without a delay are not counted as zero.
  EXPECT_DOUBLE_EQ(s.post_dial_delay_seconds.p50, 0.5);
  EXPECT_DOUBLE_EQ(s.post_dial_delay_seconds.p95, 1.5);
  // Call a: the worse direction has MOS 3.1, loss 0.02, jitter 0.003.
  ASSERT_EQ(s.worst.size(), 2u);
  EXPECT_EQ(s.worst[0].call_id, "c");
  EXPECT_EQ(s.worst[1].call_id, "a");
  EXPECT_DOUBLE_EQ(s.worst[1].quality.mos, 3.1);
  EXPECT_DOUBLE_EQ(s.worst[1].quality.loss_ratio, 0.02);
  EXPECT_DOUBLE_EQ(s.worst[1].quality.jitter_seconds, 0.003);
  // One value per call with media: call a has two directions but counts once.
  EXPECT_EQ(s.mos.n, 2u);
}

TEST(ReplayStats, TenWorstLowestMOSFirstTiesByCallID) {
  std::vector<callrecords::CallRecord> rs;
  for (int i = 0; i < 15; ++i) {
    rs.push_back(
        Call("call-" + std::to_string(i), "answered", "terminated", {4.0 - (i % 5) * 0.5}));
  }
  const CallStats s = ComputeStats(rs);
  ASSERT_EQ(s.worst.size(), kWorstCalls);
  // MOS 2.0 for i = 4, 9, 14; then 2.5 for 3, 8, 13; then 3.0 for 2, 7, 12; then 3.5 for 1.
  const std::vector<std::string> want = {"call-14", "call-4",  "call-9", "call-13", "call-3",
                                         "call-8",  "call-12", "call-2", "call-7",  "call-1"};
  std::vector<std::string> got;
  for (const auto& w : s.worst) got.push_back(w.call_id);
  EXPECT_EQ(got, want);
}

TEST(ReplayStats, SummaryTableShowsControlCharactersOfCallIDsAsQuestionMarks) {
  // Only the escape byte is replaced, by one question mark; the printable rest of the sequence
  // stays in the table.
  const CallStats s = ComputeStats({Call("evil\x1b[2Jid", "answered", "terminated", {3.0})});
  const std::string t = SummaryTable(s);
  EXPECT_EQ(t.find('\x1b'), std::string::npos);
  EXPECT_NE(t.find("evil?[2Jid"), std::string::npos) << t;
  EXPECT_NE(t.find("Answer-seizure ratio: 100.0% (1 of 1)"), std::string::npos) << t;
}

TEST(ReplayReport, EscapesCaptureTextAndLoadsNothingFromOutside) {
  // Markup is planted in a call id, a domain and the file name, since all three end up in the
  // page.
  std::vector<callrecords::CallRecord> rs = {
      Call("<script>alert(1)</script>", "answered", "terminated", {4.0}),
      Call("b\"'&", "failed", "failed")};
  rs[1].from_domain = "<img src=x>";
  const std::string page = ReportHTML(rs, ComputeStats(rs), "a<b>.pcap");
  EXPECT_EQ(page.find("<script>alert"), std::string::npos);
  EXPECT_NE(page.find("&lt;script&gt;alert(1)&lt;/script&gt;"), std::string::npos);
  EXPECT_NE(page.find("b&quot;&#39;&amp;"), std::string::npos);
  EXPECT_EQ(page.find("<img"), std::string::npos);
  EXPECT_EQ(page.find("a<b>"), std::string::npos);
  // The page must carry its styles and script itself, so that it opens without fetching anything.
  for (const char* outside : {"http:", "https:", "//", "<script src", "<link", "@import", "url("}) {
    // "//" would be a protocol-relative address; the script has no comments.
    EXPECT_EQ(page.find(outside), std::string::npos) << outside;
  }
  // One table row per call.
  const auto body = page.substr(page.find("<tbody>"));
  size_t rows = 0;
  for (size_t at = body.find("<tr>"); at != std::string::npos; at = body.find("<tr>", at + 1)) {
    ++rows;
  }
  EXPECT_EQ(rows, rs.size());
}

}  // namespace
}  // namespace tavrel::replay
