/*
 * Feeds hand-written SIP-like streams to the framer and checks which messages come out, which
 * drops are reported and how many bytes stay buffered. Framer tests pass text through Bytes into
 * Feed and read the outcome from a Collect sink, while ParseContentLength is tested on single
 * lines. The table streams go through FrameAllSplits, which repeats them with different cuts,
 * since a stream may hand over its bytes in pieces of any size.
 */
#include "tcpstream/framer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tavrel::tcpstream {
namespace {

// Copies each delivered message into a string, so a test can compare and print it, and keeps drop
// reasons in the order reported.
struct Collect : MessageSink {
  std::vector<std::string> msgs;
  std::vector<DropReason> drops;
  void Deliver(std::vector<uint8_t>&& m) override { msgs.emplace_back(m.begin(), m.end()); }
  void Dropped(DropReason why) override { drops.push_back(why); }
};

// The span borrows the text. Some tests pass a temporary string, which lives only until the
// statement with the Feed call ends.
std::span<const uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

TEST(ParseContentLengthTest, Table) {
  struct Case {
    std::string_view line;
    std::optional<int64_t> want;
  };
  // The rows around INT64_MAX and INT64_MIN sit on either side of the range, so a parser that
  // wraps or clamps instead of giving nullopt fails here.
  const Case cases[] = {
      {"Content-Length: 5", 5},
      {"content-length:5", 5},
      {"CONTENT-LENGTH:5", 5},
      {"l: 5", 5},
      {"L:5", 5},
      {"Content-Length: \t 12 \t", 12},
      {"Content-Length: +7", 7},
      {"Content-Length: -3", -3},
      {"Content-Length: 0", 0},
      {"Content-Length : 5", std::nullopt},  // blank before the colon
      {"Content-Length: 5a", std::nullopt},
      {"Content-Length: 5 6", std::nullopt},
      {"Content-Length:", std::nullopt},
      {"Content-Length: -", std::nullopt},
      {"Content-Length: 9223372036854775807", INT64_MAX},
      {"Content-Length: 9223372036854775808", std::nullopt},
      {"Content-Length: -9223372036854775808", INT64_MIN},
      {"Content-Length: -9223372036854775809", std::nullopt},
      {"Content-Type: 5", std::nullopt},
      {"lx: 5", std::nullopt},
      {"l 5", std::nullopt},
      {"X-Content-Length: 5", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParseContentLength(c.line), c.want) << c.line;
  }
}

// Frames text fed in one piece, then at every single cut point and at a spread of double cut
// points, and checks that every way of splitting gives the same messages.
std::vector<std::string> FrameAllSplits(std::string_view text) {
  Collect whole;
  Framer f;
  f.Feed(Bytes(text), whole);
  for (size_t i = 0; i <= text.size(); ++i) {
    // Starting at j = i makes the middle piece empty, which is the single cut. From i = 0 the
    // second cut falls at 0, 1, 2, 3, 10, 17 and so on, as far as the text reaches.
    for (size_t j = i; j <= text.size(); j += (j < i + 3 ? 1 : 7)) {
      Collect c;
      Framer g;
      g.Feed(Bytes(text.substr(0, i)), c);
      g.Feed(Bytes(text.substr(i, j - i)), c);
      g.Feed(Bytes(text.substr(j)), c);
      EXPECT_EQ(c.msgs, whole.msgs) << "cuts at " << i << " and " << j;
      if (c.msgs != whole.msgs) return whole.msgs;
    }
  }
  return whole.msgs;
}

TEST(FramerTest, StreamFramingTable) {
  // Has no empty line, so a case can add a length header before it closes the header block.
  const std::string inv = "INVITE sip:b@x SIP/2.0\r\nCall-ID: 1\r\n";
  struct Case {
    const char* name;
    std::string stream;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"content length body",
       inv + "Content-Length: 5\r\n\r\nhello",
       {inv + "Content-Length: 5\r\n\r\nhello"}},
      {"compact form", inv + "l: 5\r\n\r\nhello", {inv + "l: 5\r\n\r\nhello"}},
      {"capitals without blank",
       inv + "CONTENT-LENGTH:5\r\n\r\nhello",
       {inv + "CONTENT-LENGTH:5\r\n\r\nhello"}},
      {"blank before colon is not recognised",
       inv + "Content-Length : 5\r\n\r\nhelloOPTIONS sip:x SIP/2.0\r\n\r\n",
       {inv + "Content-Length : 5\r\n\r\n", "helloOPTIONS sip:x SIP/2.0\r\n\r\n"}},
      {"two messages",
       inv + "l: 2\r\n\r\nabSIP/2.0 200 OK\r\nl: 0\r\n\r\n",
       {inv + "l: 2\r\n\r\nab", "SIP/2.0 200 OK\r\nl: 0\r\n\r\n"}},
      {"no content length ends at the empty line",
       inv + "\r\nv=0\r\n\r\n",
       {inv + "\r\n", "v=0\r\n\r\n"}},
      {"keep-alive between messages",
       inv + "\r\n\r\n" + inv + "\r\n",
       {inv + "\r\n", "\r\n", inv + "\r\n"}},
      {"last content length wins",
       inv + "l: 9\r\nContent-Length: 2\r\n\r\nokX\r\n\r\n",
       {inv + "l: 9\r\nContent-Length: 2\r\n\r\nok", "X\r\n\r\n"}},
      {"negative length means no body",
       inv + "l: -4\r\n\r\nA\r\n\r\n",
       {inv + "l: -4\r\n\r\n", "A\r\n\r\n"}},
      {"bad value leaves the earlier length",
       inv + "l: 1\r\nl: x\r\n\r\nzB\r\n\r\n",
       {inv + "l: 1\r\nl: x\r\n\r\nz", "B\r\n\r\n"}},
      {"bare line feeds and stray carriage returns",
       "A\nl: 1\n\r\r\nqB\n\n",
       {"A\nl: 1\n\r\r\nq", "B\n\n"}},
      {"start line is tested too", "l: 1\r\n\r\nxY\n\n", {"l: 1\r\n\r\nx", "Y\n\n"}},
      {"partial message at the end is not delivered", inv + "l: 5\r\n\r\nhel", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FrameAllSplits(c.stream), c.want);
  }
}

TEST(FramerTest, ResetDropsPartialMessage) {
  Collect c;
  Framer f;
  // Three of the five body bytes are in. Without the reset the next two bytes, "B\r", would
  // complete this message.
  f.Feed(Bytes("A\r\nl: 5\r\n\r\nhel"), c);
  EXPECT_GT(f.BufferedBytes(), 0u);
  f.Reset();
  EXPECT_EQ(f.BufferedBytes(), 0u);
  f.Feed(Bytes("B\r\n\r\n"), c);
  EXPECT_EQ(c.msgs, std::vector<std::string>{"B\r\n\r\n"});
}

TEST(FramerTest, OverlongLineIsDroppedAndFramingResumesAfterEmptyLine) {
  FramerLimits lim;
  lim.max_line = 64;
  const std::string long_line = "X-Junk: " + std::string(500, 'j') + "\r\n";
  const std::string next = "OPTIONS sip:x SIP/2.0\r\nl: 2\r\n\r\nok";
  // The whole text is 564 bytes, so 4096 hands it over in one call, while the smaller pieces cut
  // the long line itself.
  for (size_t piece : {1u, 7u, 100u, 4096u}) {
    SCOPED_TRACE(piece);
    Collect c;
    Framer f(lim);
    const std::string text =
        std::string("INVITE a\r\n").append(long_line).append("More: 1\r\n\r\n").append(next);
    for (size_t i = 0; i < text.size(); i += piece) {
      f.Feed(Bytes(std::string_view(text).substr(i, piece)), c);
      EXPECT_LE(f.BufferedBytes(), 2 * lim.max_line);
    }
    EXPECT_EQ(c.msgs, std::vector<std::string>{next});
    EXPECT_EQ(c.drops, std::vector<DropReason>{DropReason::kLineTooLong});
  }
}

TEST(FramerTest, EndlessHeaderLineStaysBounded) {
  Collect c;
  Framer f;
  const std::string chunk(4096, 'a');
  for (int i = 0; i < 1000; ++i) {
    f.Feed(Bytes(chunk), c);
    ASSERT_LE(f.BufferedBytes(), 2 * FramerLimits{}.max_line);
  }
  // Some 4 MB without a line ending count as one drop, not one for each chunk.
  EXPECT_EQ(c.drops.size(), 1u);
  // The first line ending closes the long line and the second is the empty line that ends the
  // dropped block, so A is framed afresh.
  f.Feed(Bytes("\r\n\r\nA\r\n\r\n"), c);
  EXPECT_EQ(c.msgs, std::vector<std::string>{"A\r\n\r\n"});
}

TEST(FramerTest, OversizeHeaderBlockIsDropped) {
  FramerLimits lim;
  lim.max_header = 256;
  Collect c;
  Framer f(lim);
  std::string block = "INVITE a\r\n";
  // 800 bytes of short lines pass the 256 byte header limit without one line being long, which
  // sets this reason apart from kLineTooLong.
  for (int i = 0; i < 100; ++i) block += "Via: x\r\n";
  f.Feed(Bytes(block + "\r\nB\r\n\r\n"), c);
  EXPECT_EQ(c.drops, std::vector<DropReason>{DropReason::kHeaderTooLarge});
  EXPECT_EQ(c.msgs, std::vector<std::string>{"B\r\n\r\n"});
}

TEST(FramerTest, HugeContentLengthBuysNoMemory) {
  Collect c;
  Framer f;
  f.Feed(Bytes("INVITE a\r\nContent-Length: 999999999\r\n\r\n"), c);
  EXPECT_LT(f.BufferedBytes(), 1024u);
  f.Feed(Bytes(std::string(100000, 'b')), c);
  EXPECT_LT(f.BufferedBytes(), 1024u);
  EXPECT_TRUE(c.msgs.empty());
  EXPECT_EQ(c.drops, std::vector<DropReason>{DropReason::kBodyTooLarge});
}

TEST(FramerTest, BodyJustUnderBoundIsFramedWithoutPreallocating) {
  Collect c;
  Framer f;
  const std::string head = "MESSAGE a\r\nl: 65536\r\n\r\n";
  f.Feed(Bytes(head), c);
  EXPECT_LT(f.BufferedBytes(), 1024u);  // the announced length alone reserves nothing
  const std::string body(65536, 'z');
  for (size_t i = 0; i < body.size(); i += 1400) {
    f.Feed(Bytes(std::string_view(body).substr(i, 1400)), c);
    // Twice the bytes fed so far leaves room for a buffer that grows by doubling, but not for one
    // sized from the announced length: the first bound is 2 * (23 + 1400) = 2846.
    EXPECT_LE(f.BufferedBytes(), 2 * (head.size() + i + 1400));
  }
  ASSERT_EQ(c.msgs.size(), 1u);
  EXPECT_EQ(c.msgs[0], head + body);
}

TEST(FramerTest, OversizeBodyIsSkippedSoTheNextMessageStaysInStep) {
  FramerLimits lim;
  lim.max_body = 100;
  Collect c;
  Framer f(lim);
  // Each line feed in the body would pass for an empty line if read as header text, so the body
  // has to be skipped by count to find the start of next.
  const std::string big = "MESSAGE a\r\nl: 300\r\n\r\n" + std::string(300, '\n');
  const std::string next = "BYE b\r\nl: 1\r\n\r\n!";
  f.Feed(Bytes(big + next), c);
  EXPECT_EQ(c.msgs, std::vector<std::string>{next});
  EXPECT_EQ(c.drops, std::vector<DropReason>{DropReason::kBodyTooLarge});
}

}  // namespace
}  // namespace tavrel::tcpstream
