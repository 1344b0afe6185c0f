/*
 * Table-driven checks of the raw header scanner and the Reason header parser. Both tests walk a
 * list of inputs with expected results and print the case name or the input on a mismatch. Scanner
 * output passes through LinesOf first, which turns it into plain pairs that can be compared.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "sipmsg/message.h"

namespace tavrel::sipmsg {
namespace {

using Lines = std::vector<std::pair<std::string_view, std::string_view>>;

// The pairs are views, so the result must not outlive the RawHeaders or the text they point into.
Lines LinesOf(const RawHeaders& h) {
  Lines out;
  for (std::size_t i = 0; i < h.size(); ++i) out.emplace_back(h[i].name, h[i].value);
  return out;
}

TEST(ExtractRawHeadersTest, Scan) {
  struct Case {
    const char* name;
    std::string data;
    Lines want;
  };
  // A line that starts with a space or tab is dropped even if it has a colon, as "\tthree: 3"
  // shows, while a leading no-break space is trimmed from the name. The first empty line ends the
  // scan, so C: 3 is not reached.
  const std::vector<Case> cases = {
      {"no LF at all", "INVITE sip:x SIP/2.0", {}},
      {"start line skipped", "A: b\r\nX: 1\r\n\r\n", {{"x", "1"}}},
      {"names lower-cased, values trimmed, repeats in order",
       "S\r\nVia:  a \r\nVIA:b\r\nv: c\r\n\r\n",
       {{"via", "a"}, {"via", "b"}, {"v", "c"}}},
      {"bare LF and extra CRs", "S\nA: 1\r\r\nB: 2\n\nC: 3\n", {{"a", "1"}, {"b", "2"}}},
      {"folded line skipped",
       "S\r\nSubject: one\r\n two\r\n\tthree: 3\r\n\r\n",
       {{"subject", "one"}}},
      {"no colon skipped, empty name skipped", "S\r\njunk\r\n: v\r\nK:\r\n\r\n", {{"k", ""}}},
      {"value keeps later colons",
       "S\r\nContact: <sip:a@b:5060>\r\n\r\n",
       {{"contact", "<sip:a@b:5060>"}}},
      {"body never scanned", "S\r\nA: 1\r\n\r\nB: 2\r\n", {{"a", "1"}}},
      {"last line without LF keeps its CR", "S\r\nA: 1\r\nB: 2\r", {{"a", "1"}, {"b", "2"}}},
      {"unicode spaces trimmed", "S\r\n\xC2\xA0X\xC2\xA0: y\xE3\x80\x80\r\n\r\n", {{"x", "y"}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(LinesOf(ExtractRawHeaders(c.data)), c.want) << c.name;
  }
}

TEST(ParseReasonHeaderTest, Values) {
  struct Case {
    const char* in;
    std::optional<ReasonHeader> want;
  };
  // Parts split at semicolons, then at the first equals sign. A cause that fails to parse keeps
  // the earlier number: 16 then x gives 16, but 16 then -3 gives -3. An empty protocol yields no
  // record.
  const std::vector<Case> cases = {
      {"Q.850 ; cause = 16 ; text = \"Normal call clearing\"",
       ReasonHeader{"Q.850", 16, "Normal call clearing"}},
      {"  SIP;cause=487;text=\"Request Terminated\"  ",
       ReasonHeader{"SIP", 487, "Request Terminated"}},
      {";cause=16", std::nullopt},
      {"   ", std::nullopt},
      {"SIP;cause=abc", ReasonHeader{"SIP", 0, ""}},
      {"SIP;cause=16;cause=x", ReasonHeader{"SIP", 16, ""}},
      {"SIP;cause=16;cause=-3", ReasonHeader{"SIP", -3, ""}},
      {"SIP;CAUSE=+41;Text=\"\"\"quoted\"\"", ReasonHeader{"SIP", 41, "quoted"}},
      {"SIP;cause;text", ReasonHeader{"SIP", 0, ""}},
      {"SIP;cause=99999999999999999999", ReasonHeader{"SIP", 0, ""}},
      {"SIP;text=unquoted words;cause=1", ReasonHeader{"SIP", 1, "unquoted words"}},
      {"SIP;text=a=b", ReasonHeader{"SIP", 0, "a=b"}},
      // Two reasons on one line stay one record.
      {"SIP;cause=200;text=\"Call completed\", Q.850;cause=16;text=\"Normal\"",
       ReasonHeader{"SIP", 16, "Normal"}},
      {"SIP;text=\"first\", Q.850;cause=16", ReasonHeader{"SIP", 16, "first\", Q.850"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ParseReasonHeader(c.in), c.want) << c.in;
  }
}

}  // namespace
}  // namespace tavrel::sipmsg
