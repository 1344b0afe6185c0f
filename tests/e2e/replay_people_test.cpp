// tavrel-replay for people: call records checked against tshark's dissection of the same
// capture, the summary table, the HTML report in headless Chromium, and the hint when nothing
// in a capture was SIP.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "e2e/helpers.h"
#include "gencalls/gencalls.h"
#include "support/process.h"

namespace tavrel::e2e {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using testsupport::OnPath;
using testsupport::Process;

// The build has to define TAVREL_REPLAY_BIN as the path of the tavrel-replay binary, or this does
// not compile.
const std::string kReplay = TAVREL_REPLAY_BIN;

// Parses one JSON document per line and keeps the order of the lines, which the report test relies
// on when it compares row i with record i. A line that is not JSON, a blank one included, makes
// Json::parse throw and so fails the test; the newline that ends the last record adds no extra
// line.
std::vector<Json> Records(const std::string& lines) {
  std::vector<Json> out;
  std::istringstream in(lines);
  for (std::string line; std::getline(in, line);) out.push_back(Json::parse(line));
  return out;
}

// 30 calls of 4 s, half of the streams losing 5 % at random.
std::string LossyCalls(const std::string& dir, int calls = 30) {
  gencalls::Options o;
  o.calls = calls;
  o.media = 4s;
  o.lossy_share = 0.5;
  o.seed = 21;
  std::string file = dir + "/calls.pcap";
  // EXPECT and not ASSERT, because ASSERT_* returns without a value and cannot be used in a
  // function that returns one. After a failure the path is still returned, and the replay then
  // runs on whatever was written.
  EXPECT_TRUE(gencalls::WriteCalls(o, file).has_value());
  return file;
}

// Puts the caller's options between the fixed RTP port range and the capture, which goes last as
// the positional argument. The no-SIP test does not come through here: it starts the binary
// itself, without a port range.
Process::Result Replay(std::vector<std::string> args, const std::string& file) {
  std::vector<std::string> argv = {kReplay, "-rtp-port-low", "16384", "-rtp-port-high", "49151"};
  argv.insert(argv.end(), args.begin(), args.end());
  argv.push_back(file);
  return Process::Run(argv, 120s);
}

// tshark's RTP streams by destination address: packets and lost.
struct Stream {
  long packets = 0;
  // Signed, since tshark reports a negative count when duplicates outnumber the missing packets.
  long lost = 0;
};
// Reads the table that "-z rtp,streams" prints; -q keeps the packet list out of it. The heuristic
// is switched on so that tshark also recognises RTP it was not led to by signalling.
std::map<std::string, Stream> TsharkStreams(const std::string& file) {
  const auto t = Process::Run(
      {"tshark", "-r", file, "-o", "rtp.heuristic_rtp:TRUE", "-q", "-z", "rtp,streams"}, 120s);
  EXPECT_EQ(t.status, 0) << t.err;
  const std::regex row(
      R"((\d+\.\d+\.\d+\.\d+)\s+\d+\s+(\d+\.\d+\.\d+\.\d+)\s+\d+\s+0x[0-9A-Fa-f]+\s+\S+\s+(\d+)\s+(-?\d+) \()");
  std::map<std::string, Stream> out;
  std::istringstream in(t.out);
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    if (!std::regex_search(line, m, row)) continue;
    // Streams toward one address are added together, so the comparison with a single call's media
    // holds only while no two streams of the capture share a destination.
    Stream& s = out[m[2]];
    s.packets += std::stol(m[3]);
    s.lost += std::stol(m[4]);
  }
  return out;
}

// Per Call-ID, tshark's capture times of the first INVITE, the first 18x and 200 to it, and the
// 200 to the BYE.
struct Milestones {
  // Epoch seconds; 0 stands for "not seen yet", which is what the lambda below tests.
  double invite = 0, ringing = 0, answer = 0, end = 0;
};
// Asks tshark for one line per SIP message with five fields split by "|", then files each time
// under its Call-ID. Requests are known by sip.Method, which is empty on a response; responses are
// known by the status together with the CSeq method, as the status alone cannot tell the 200 to
// the INVITE from the 200 to the BYE.
std::map<std::string, Milestones> TsharkMilestones(const std::string& file) {
  const auto t = Process::Run({"tshark", "-r", file, "-Y", "sip", "-T", "fields", "-E",
                               "separator=|", "-e", "sip.Call-ID", "-e", "frame.time_epoch", "-e",
                               "sip.Method", "-e", "sip.Status-Code", "-e", "sip.CSeq.method"},
                              120s);
  EXPECT_EQ(t.status, 0) << t.err;
  std::map<std::string, Milestones> out;
  std::istringstream in(t.out);
  for (std::string line; std::getline(in, line);) {
    std::vector<std::string> f;
    std::istringstream fields(line);
    for (std::string v; std::getline(fields, v, '|');) f.push_back(v);
    // getline yields no field after a trailing separator, so a line whose last column is empty
    // splits into four. Padding to five keeps f[0] to f[4] valid to read.
    f.resize(5);
    Milestones& m = out[f[0]];
    const double at = std::stod(f[1]);
    // Keeps the first time seen, so a retransmitted message later in the capture does not move the
    // milestone.
    const auto first = [at](double& slot) {
      if (slot == 0) slot = at;
    };
    if (f[2] == "INVITE") first(m.invite);
    // Takes any provisional status except 100, which comes from the next hop and does not mean
    // that the callee is ringing.
    if (!f[3].empty() && f[4] == "INVITE" && f[3][0] == '1' && f[3] != "100") first(m.ringing);
    if (f[3] == "200" && f[4] == "INVITE") first(m.answer);
    if (f[3] == "200" && f[4] == "BYE") first(m.end);
  }
  return out;
}

// Replays a lossy capture once and compares each call record with what tshark reads from the same
// file, so the expected figures come from an independent dissector. Signalling times are matched
// by Call-ID, media by destination address.
TEST(ReplayForPeople, CallRecordsAgreeWithTshark) {
  if (!OnPath("tshark")) GTEST_SKIP() << "tshark (Debian package tshark) not installed";
  const std::string dir = TempDir();
  const std::string file = LossyCalls(dir);
  const auto r = Replay({"-node-id", "replay-node", "-calls", dir + "/calls.jsonl"}, file);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("tavrel_sip_calls_total"), std::string::npos) << "the exposition as ever";
  const auto records = Records(ReadFile(dir + "/calls.jsonl"));
  ASSERT_EQ(records.size(), 30u);

  const auto streams = TsharkStreams(file);
  const auto milestones = TsharkMilestones(file);
  long lost_total = 0;
  for (const auto& rec : records) {
    SCOPED_TRACE(rec.dump());
    EXPECT_EQ(rec["outcome"], "answered");
    EXPECT_EQ(rec["final_status"], 200);
    EXPECT_EQ(rec["node_id"], "replay-node");
    EXPECT_EQ(rec["no_media"], false);
    // at() throws for a Call-ID that tshark did not see, which fails the test; operator[] would
    // quietly compare against zeros.
    const Milestones& m = milestones.at(rec["call_id"].get<std::string>());
    // A double holds epoch times between 2^30 and 2^31 seconds in steps of 2^-22 s, about 0.24
    // microseconds. The difference of two such times can therefore be off by that much, and the
    // tolerance of one microsecond leaves room for it.
    EXPECT_NEAR(rec["post_dial_delay_seconds"].get<double>(), m.ringing - m.invite, 1e-6);
    EXPECT_NEAR(rec["setup_time_seconds"].get<double>(), m.answer - m.invite, 1e-6);
    EXPECT_NEAR(rec["duration_seconds"].get<double>(), m.end - m.answer, 1e-6);
    ASSERT_EQ(rec["media"].size(), 2u);
    for (const auto& d : rec["media"]) {
      // Media toward the caller goes to the caller's address, the INVITE's source.
      const std::string dst = d["direction"] == "to_caller" ? rec["src_ip"] : rec["dst_ip"];
      const Stream& s = streams.at(dst);
      EXPECT_EQ(d["packets"].get<long>(), s.packets) << dst;
      EXPECT_EQ(d["lost"].get<long>(), s.lost) << dst;
      // Expected packets are those received plus those lost: 190 received and 10 lost give 10 /
      // 200 = 0.05.
      const double expected = static_cast<double>(s.packets + s.lost);
      EXPECT_NEAR(d["loss_ratio"].get<double>(), static_cast<double>(s.lost) / expected, 1e-12);
      EXPECT_EQ(d["codec"], "PCMU");
      lost_total += s.lost;
    }
  }
  EXPECT_GT(lost_total, 0) << "the capture must show loss for the comparison to mean much";
}

// The summary's figures recomputed from the call records themselves: outcomes, answer-seizure
// ratio, nearest-rank percentiles and the ten worst calls.
TEST(ReplayForPeople, SummaryTableReplacesTheExposition) {
  const std::string dir = TempDir();
  const std::string file = LossyCalls(dir);
  const auto r = Replay({"-summary", "-calls", dir + "/calls.jsonl"}, file);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.find("tavrel_sip"), std::string::npos) << "no exposition with -summary";
  // Loss touches the media and not the signalling, so all 30 calls still count as answered.
  EXPECT_NE(r.out.find("Calls: 30\n  answered        30\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Answer-seizure ratio: 100.0% (30 of 30)"), std::string::npos) << r.out;

  const auto records = Records(ReadFile(dir + "/calls.jsonl"));
  std::vector<double> setup;
  std::vector<std::pair<double, std::string>> mos;
  for (const auto& rec : records) {
    setup.push_back(rec["setup_time_seconds"].get<double>());
    // Starts at the top of the MOS scale and takes the lower of a call's directions, so one bad
    // direction is enough to make a call rank as bad.
    double worst = 5;
    for (const auto& d : rec["media"]) worst = std::min(worst, d["mos"].get<double>());
    mos.emplace_back(worst, rec["call_id"].get<std::string>());
  }
  std::sort(setup.begin(), setup.end());
  // Pairs sort by MOS and then by Call-ID, so calls with equal MOS have a fixed order that the
  // printed list must share.
  std::sort(mos.begin(), mos.end());
  // With these widths a row takes 55 characters, well within the buffer.
  char want[128];
  // Ranks ceil(0.5 * 30) = 15 and ceil(0.95 * 30) = 29.
  std::snprintf(want, sizeof want, "  %-22s %7d %10.3f %10.3f\n", "setup time (s)", 30, setup[14],
                setup[28]);
  EXPECT_NE(r.out.find(want), std::string::npos) << want << r.out;
  // The percentiles run over ascending MOS, so the second figure, from index 28, is one of the
  // best calls and not one of the worst.
  std::snprintf(want, sizeof want, "  %-22s %7d %10.2f %10.2f\n", "MOS", 30, mos[14].first,
                mos[28].first);
  EXPECT_NE(r.out.find(want), std::string::npos) << want << r.out;
  // If the heading is missing, find returns npos and substr throws, which fails the test.
  const std::string worst = r.out.substr(r.out.find("Worst calls by MOS:"));
  std::istringstream lines(worst);
  std::string line;
  std::getline(lines, line);
  std::getline(lines, line);  // headings
  for (size_t i = 0; i < 10; ++i) {
    ASSERT_TRUE(std::getline(lines, line));
    // The leading space stops a longer Call-ID that merely ends in the wanted one from matching.
    EXPECT_TRUE(line.ends_with(" " + mos[i].second)) << i << ": " << line;
  }
  // The list must also be the last thing printed, since any further line on standard output would
  // be read here.
  EXPECT_FALSE(std::getline(lines, line)) << "ten calls only";
}

// Chromium's console lines when it loads url, and the page as it stands after its script ran.
struct Loaded {
  std::string dom;
  std::vector<std::string> console;
};
// Standard output carries the dumped page, while --enable-logging=stderr sends the script console
// to standard error, where its lines are picked out by ":CONSOLE". The profile directory is the
// caller's, so the run does not touch a user's own.
Loaded LoadInChromium(const std::string& url, const std::string& profile) {
  const auto r = Process::Run(
      {"chromium", "--headless", "--no-sandbox", "--disable-gpu", "--user-data-dir=" + profile,
       "--enable-logging=stderr", "--v=0", "--dump-dom", url},
      120s);
  EXPECT_EQ(r.status, 0) << r.err;
  Loaded l{r.out, {}};
  std::istringstream in(r.err);
  for (std::string line; std::getline(in, line);) {
    if (line.find(":CONSOLE") != std::string::npos) l.console.push_back(line);
  }
  return l;
}

// Collects the text of the Call-ID cells in page order, starting at the table body. Entities are
// not decoded, so an ID containing "&" would come back as "&amp;" and not equal the record's.
std::vector<std::string> RowCallIDs(const std::string& dom) {
  const auto body = dom.find("<tbody>");
  EXPECT_NE(body, std::string::npos);
  std::vector<std::string> ids;
  const std::regex cell(R"(<td class="id">([^<]*)</td>)");
  for (std::sregex_iterator it(dom.begin() + static_cast<std::ptrdiff_t>(body), dom.end(), cell),
       end;
       it != end; ++it) {
    ids.push_back((*it)[1]);
  }
  return ids;
}

TEST(ReplayForPeople, ReportLoadsInChromiumWithOneRowPerCall) {
  if (!OnPath("chromium")) GTEST_SKIP() << "chromium (Debian package chromium) not installed";
  const std::string dir = TempDir();
  const std::string file = LossyCalls(dir);
  const std::string page = dir + "/report.html";
  const auto r = Replay({"-report", page, "-calls", dir + "/calls.jsonl"}, file);
  ASSERT_EQ(r.status, 0) << r.err;
  const auto records = Records(ReadFile(dir + "/calls.jsonl"));

  // The check sees a script error when there is one.
  WriteFile(dir + "/broken.html", "<!DOCTYPE html><html><body><script>nosuch();</script>");
  EXPECT_FALSE(LoadInChromium("file://" + dir + "/broken.html", dir + "/profile").console.empty());

  const Loaded plain = LoadInChromium("file://" + page, dir + "/profile");
  // The message is evaluated only when the expectation fails, so front() is never called on an
  // empty vector.
  EXPECT_TRUE(plain.console.empty()) << plain.console.front();
  const auto ids = RowCallIDs(plain.dom);
  ASSERT_EQ(ids.size(), records.size());
  // Without a sort in the address, rows stand in the order of the call records.
  for (size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(ids[i], records[i]["call_id"]) << i;
  for (const char* plot : {"id=\"mos-histogram\"", "id=\"pdd-histogram\"", "id=\"loss-jitter\""}) {
    EXPECT_NE(plain.dom.find(plot), std::string::npos) << plot;
  }
  // One point per call in the scatter.
  size_t dots = 0;
  for (size_t at = plain.dom.find("class=\"dot\""); at != std::string::npos;
       at = plain.dom.find("class=\"dot\"", at + 1)) {
    ++dots;
  }
  EXPECT_EQ(dots, records.size());

  // Sorted by MOS through the address: the worst call first.
  const Loaded sorted = LoadInChromium("file://" + page + "#sort=mos-asc", dir + "/profile");
  EXPECT_TRUE(sorted.console.empty());
  // The strict comparison keeps the earliest record among equals, so on a tie for the lowest MOS
  // the page must put that one first too.
  double lowest = 5;
  std::string worst;
  for (const auto& rec : records) {
    for (const auto& d : rec["media"]) {
      if (d["mos"].get<double>() < lowest) {
        lowest = d["mos"].get<double>();
        worst = rec["call_id"];
      }
    }
  }
  const auto sorted_ids = RowCallIDs(sorted.dom);
  ASSERT_EQ(sorted_ids.size(), records.size());
  EXPECT_EQ(sorted_ids.front(), worst);
}

// The default filter keeps only the SIP ports 5060 and 5061: calls signalled elsewhere replay to
// nothing, and the replay says why.
TEST(ReplayForPeople, NoSIPInTheCaptureIsHintedAt) {
  const std::string dir = TempDir();
  gencalls::Options o;
  o.calls = 2;
  o.media = 1s;
  const std::string file = dir + "/calls.pcap";
  const auto g = gencalls::WriteCalls(o, file);
  ASSERT_TRUE(g.has_value());

  // No call is signalled on port 5070, so the filter drops the whole capture. That is still a
  // successful run: the status stays 0 and the hint is a warning on standard error.
  const auto off = Process::Run({kReplay, "-bpf", "udp port 5070", file}, 60s);
  ASSERT_EQ(off.status, 0) << off.err;
  EXPECT_NE(off.err.find("\"level\":\"WARN\",\"msg\":\"no SIP message in the capture"),
            std::string::npos)
      << off.err;
  // The hint counts the packets of the file, as reported by the generator, separately from those
  // the filter let through.
  EXPECT_NE(off.err.find("\"packets\":" + std::to_string(g->packets) + ",\"matched\":0"),
            std::string::npos)
      << off.err;

  // The same file with the default filter must not warn, which ties the hint to the filter and not
  // to the capture.
  const auto on = Process::Run({kReplay, file}, 60s);
  ASSERT_EQ(on.status, 0) << on.err;
  EXPECT_EQ(on.err.find("WARN"), std::string::npos) << on.err;
}

}  // namespace
}  // namespace tavrel::e2e
