/*
 * Checks how fragmented IPv4 and IPv6 datagrams are put back together. The tests build fragments
 * as captured packets, with Frag for IPv4 and Frag6 for IPv6, and feed them one at a time to
 * Process or ProcessIPv6. The result is an error, a success without a datagram (more fragments are
 * wanted, or the packet is of another kind), or the finished datagram. TrainCount and ChargedBytes
 * then show what state remains. Both families share one table, so its limits, its ageing and its
 * counts apply to them together.
 */
#include "defrag/defrag.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <numeric>
#include <string>
#include <vector>

#include "support/packet_builder.h"

namespace tavrel::defrag {
namespace {

using namespace std::chrono_literals;
using testsupport::Frame;

constexpr int64_t kSecond = 1'000'000'000;

// One IPv4 fragment with hand-picked fields, as a captured Ethernet packet.
struct Frag {
  // The tests set these fields with designated initializers, which C++ accepts only in the order
  // of declaration, so that order must be kept. Fragments that leave id, addresses and protocol at
  // their defaults belong to the same train.
  uint16_t offset = 0;  // 8-byte units
  bool more = false;
  std::vector<uint8_t> data{};
  uint16_t id = 7;
  uint32_t src = 0x0A000001;
  uint32_t dst = 0x0A000002;
  uint8_t protocol = 17;
  uint8_t ttl = 64;
  bool dont_fragment = false;

  // The timestamp is in nanoseconds. Ageing goes by this packet time, so tests can move time
  // forward without waiting.
  packet::Packet Packet(int64_t ts = 0) const {
    testsupport::IPv4Fields f;
    f.src = src;
    f.dst = dst;
    f.protocol = protocol;
    f.ttl = ttl;
    f.id = id;
    f.dont_fragment = dont_fragment;
    f.more_fragments = more;
    f.fragment_offset = offset;
    const Frame l3 = testsupport::IPv4Datagram(f, data);
    return testsupport::MakePacket(testsupport::WrapLink(packet::kLinkEthernet, l3),
                                   packet::kLinkEthernet, ts);
  }
};

// The bytes count upwards from first and wrap after 255. Neighbouring pieces can thus be made to
// continue each other: Filled(16) followed by Filled(8, 16) equals Filled(24), so a misplaced
// piece shows in the comparison.
std::vector<uint8_t> Filled(size_t n, uint8_t first = 0) {
  std::vector<uint8_t> v(n);
  std::iota(v.begin(), v.end(), first);
  return v;
}

std::vector<uint8_t> Bytes(packet::Bytes b) {
  return {b.begin(), b.end()};
}

TEST(DefragTest, UnfragmentedDatagramIsReturnedAsIs) {
  Defragmenter d(0ns);
  const auto frame = testsupport::FrameBuilder().UDP("hello");
  const auto p = testsupport::MakePacket(frame);
  const auto r = d.Process(p);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  ASSERT_TRUE(r->has_value());
  EXPECT_EQ((*r)->payload.data(), p.IPv4Layer()->payload.data());  // a view, no copy
  // The UDP header of 8 bytes plus the 5 bytes of the text.
  EXPECT_EQ((*r)->payload.size(), 8u + 5u);
  EXPECT_EQ(d.TrainCount(), 0u);
}

TEST(DefragTest, NonIPv4GivesNothing) {
  Defragmenter d(0ns);
  // A fixed IPv6 header of 40 bytes and 8 more: the first byte carries version 6, and byte 6 names
  // UDP as the next header.
  std::vector<uint8_t> v6(48, 0);
  v6[0] = 0x60;
  v6[6] = 17;
  const auto p = testsupport::MakePacket(testsupport::WrapLink(packet::kLinkEthernet, v6, 0x86DD));
  ASSERT_TRUE(p.IsIPv6());
  const auto r = d.Process(p);
  ASSERT_TRUE(r.has_value());
  // Another protocol is no error, merely a success without a datagram.
  EXPECT_FALSE(r->has_value());

  // The same bytes under the Ethernet type of ARP, so the packet has no IP layer of either family.
  const auto arp =
      testsupport::MakePacket(testsupport::WrapLink(packet::kLinkEthernet, v6, 0x0806));
  const auto r2 = d.Process(arp);
  ASSERT_TRUE(r2.has_value());
  EXPECT_FALSE(r2->has_value());
}

// Every order of three fragments of a UDP datagram rebuilds the original exactly once, on the
// fragment that completes it, whose header (here: its TTL) the result keeps.
TEST(DefragTest, ReassemblesInAnyOrder) {
  const std::string payload(100, 'x');
  const Frame whole =
      testsupport::FrameBuilder().IPID(42).UDPDatagram(testsupport::BytesOf(payload));
  // The IP payload is 108 bytes, 8 of UDP header and 100 of text, so pieces of 48 bytes give 48,
  // 48 and 12.
  const auto frags = testsupport::FragmentIPv4(whole, 48);
  ASSERT_EQ(frags.size(), 3u);
  const auto want_payload = Bytes(packet::DecodeIPv4(whole)->payload);

  // Must start in ascending order, because next_permutation returns false once it wraps round to
  // that order; only then are all six orders tried.
  std::vector<int> order = {0, 1, 2};
  do {
    Defragmenter d(0ns);
    for (size_t i = 0; i < order.size(); ++i) {
      Frame f = frags[order[i]];
      f[8] = static_cast<uint8_t>(10 + i);  // TTL marks the arrival position
      const auto p = testsupport::MakePacket(testsupport::WrapLink(packet::kLinkEthernet, f));
      const auto r = d.Process(p);
      ASSERT_TRUE(r.has_value()) << r.error().Text();
      if (i + 1 < order.size()) {
        EXPECT_FALSE(r->has_value());
        continue;
      }
      ASSERT_TRUE(r->has_value());
      const packet::IPv4& ip = **r;
      EXPECT_EQ(Bytes(ip.payload), want_payload);
      // The completing fragment is the third to arrive, at index 2, so its TTL is 10 + 2.
      EXPECT_EQ(ip.ttl, 12);
      EXPECT_EQ(ip.header[8], 12);
      EXPECT_EQ(ip.id, 42);
      EXPECT_FALSE(ip.IsFragment());
      // Bytes 6 and 7 hold the flags and the fragment offset. They have to be cleared, and the
      // total length in bytes 2 and 3 set to 20 + 108 = 128, or the raw header would still
      // describe a single fragment.
      EXPECT_EQ(ip.header[6], 0);
      EXPECT_EQ(ip.header[7], 0);
      EXPECT_EQ((ip.header[2] << 8) | ip.header[3], static_cast<int>(20 + want_payload.size()));
      const auto udp = packet::DecodeUDP(ip.payload);
      ASSERT_TRUE(udp.has_value());
      EXPECT_EQ(std::string(udp->payload.begin(), udp->payload.end()), payload);
    }
    // The finished train is removed together with the bytes charged for it, whichever fragment
    // came last.
    EXPECT_EQ(d.TrainCount(), 0u);
    EXPECT_EQ(d.ChargedBytes(), 0u);
  } while (std::next_permutation(order.begin(), order.end()));
}

TEST(DefragTest, DuplicateFragmentIsIgnored) {
  Defragmenter d(0ns);
  // Covers bytes 0-16, and last covers 16-24, since offset 2 means byte 16. If the repeat were
  // counted, 40 bytes would seem to have arrived for a datagram of 24.
  const Frag first{.offset = 0, .more = true, .data = Filled(16)};
  const Frag last{.offset = 2, .more = false, .data = Filled(8, 16)};
  for (int i = 0; i < 2; ++i) {
    const auto r = d.Process(first.Packet());
    ASSERT_TRUE(r.has_value());
    EXPECT_FALSE(r->has_value());
  }
  const auto r = d.Process(last.Packet());
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  ASSERT_TRUE(r->has_value());
  EXPECT_EQ(Bytes((*r)->payload), Filled(24));
}

// The overrun case counts the IP header too: offset 8183 is byte 65464, and with 60 bytes of data
// and 20 of header that makes 65544. A refused fragment must not leave a train behind.
TEST(DefragTest, RefusesForgedFragments) {
  struct Case {
    const char* name;
    uint16_t offset;
    bool more;
    size_t size;
    std::string want;
  } cases[] = {
      {"too small", 0, true, 4, "defrag: fragment too small (handcrafted? 4 < 8)"},
      {"offset too big", 8184, false, 8,
       "defrag: fragment offset too big (handcrafted? 8184 > 8183)"},
      {"overruns 65535", 8183, false, 60,
       "defrag: fragment will overrun (handcrafted? 65544 > 65535)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Defragmenter d(0ns);
    const auto r =
        d.Process(Frag{.offset = c.offset, .more = c.more, .data = Filled(c.size)}.Packet());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Text(), c.want);
    EXPECT_EQ(d.TrainCount(), 0u);
  }
  Defragmenter d(0ns);
  // The largest permitted offset with a length that fits: 65464 + 24 + 20 = 65508. It is accepted
  // and waits for the rest.
  const auto ok = d.Process(Frag{.offset = 8183, .more = false, .data = Filled(24)}.Packet());
  EXPECT_TRUE(ok.has_value());
  // The last fragment may be short; only fragments with more to come must carry 8 bytes.
  const auto short_last = d.Process(Frag{.offset = 5, .more = false, .data = Filled(3)}.Packet());
  EXPECT_TRUE(short_last.has_value());
}

TEST(DefragTest, DontFragmentDatagramIsNotReassembled) {
  Defragmenter d(0ns);
  // The more-fragments flag would normally start a train, but the don't-fragment flag takes
  // precedence: the packet comes back as it arrived, with its 16 bytes, and nothing is stored.
  const Frag f{.offset = 0, .more = true, .data = Filled(16), .dont_fragment = true};
  const auto r = d.Process(f.Packet());
  ASSERT_TRUE(r.has_value());
  ASSERT_TRUE(r->has_value());
  EXPECT_EQ((*r)->payload.size(), 16u);
  EXPECT_EQ(d.TrainCount(), 0u);
}

// The two build failures keep the train until it ages out.
TEST(DefragTest, BuildFailures) {
  {
    SCOPED_TRACE("hole");
    Defragmenter d(0ns);
    // 0-16 and 8-24 overlap, 32-40 ends it: the bytes add up to 40, yet 24-32 is missing.
    ASSERT_TRUE(d.Process(Frag{.offset = 0, .more = true, .data = Filled(16)}.Packet()));
    ASSERT_TRUE(d.Process(Frag{.offset = 1, .more = true, .data = Filled(16)}.Packet()));
    const auto r = d.Process(Frag{.offset = 4, .more = false, .data = Filled(8)}.Packet());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Text(), "defrag: building - hole found");
    EXPECT_EQ(d.TrainCount(), 1u);
  }
  {
    SCOPED_TRACE("fragment inside another");
    Defragmenter d(0ns);
    // Bytes 0-32 contain the whole of 8-16, and 32-40 ends the datagram. There is no hole, yet a
    // fragment that lies inside another and adds nothing makes the build fail, whereas an exact
    // duplicate is ignored.
    ASSERT_TRUE(d.Process(Frag{.offset = 0, .more = true, .data = Filled(32)}.Packet()));
    ASSERT_TRUE(d.Process(Frag{.offset = 1, .more = true, .data = Filled(8)}.Packet()));
    const auto r = d.Process(Frag{.offset = 4, .more = false, .data = Filled(8)}.Packet());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Text(), "defrag: building - invalid fragment");
    EXPECT_EQ(d.TrainCount(), 1u);
  }
  {
    SCOPED_TRACE("overlap skipped");
    Defragmenter d(0ns);
    ASSERT_TRUE(d.Process(Frag{.offset = 0, .more = true, .data = Filled(16)}.Packet()));
    // The fill value 0xEE shows which copy of an overlap is kept. Bytes 8-16 arrived twice and
    // stay as the first fragment sent them; only 16-24 come from this one.
    ASSERT_TRUE(d.Process(
        Frag{.offset = 1, .more = true, .data = std::vector<uint8_t>(16, 0xEE)}.Packet()));
    const auto r = d.Process(Frag{.offset = 3, .more = false, .data = Filled(8, 24)}.Packet());
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    ASSERT_TRUE(r->has_value());
    std::vector<uint8_t> want = Filled(32);  // 0-16 and 24-32 as sent, 16-24 from the overlap
    std::fill(want.begin() + 16, want.begin() + 24, 0xEE);
    EXPECT_EQ(Bytes((*r)->payload), want);
  }
}

TEST(DefragTest, TrainsAreKeptApartByAddressesIdAndProtocol) {
  Defragmenter d(0ns);
  const Frag base{.offset = 0, .more = true, .data = Filled(8)};
  // The first train is the base, and each of the other four differs from it in just one field, so
  // leaving any of these fields out of the key would merge two trains.
  std::vector<Frag> firsts(5, base);
  firsts[1].src = 0x0A000009;
  firsts[2].dst = 0x0A000009;
  firsts[3].id = 8;
  firsts[4].protocol = 6;
  for (const auto& f : firsts) {
    const auto r = d.Process(f.Packet());
    ASSERT_TRUE(r.has_value());
    EXPECT_FALSE(r->has_value());
  }
  EXPECT_EQ(d.TrainCount(), 5u);
  for (size_t i = 0; i < firsts.size(); ++i) {
    Frag last = firsts[i];
    last.offset = 1;
    last.more = false;
    // Each closing fragment starts with its own value, 100 + i. It lands at payload index 8, right
    // after the first fragment's 8 bytes, so a piece joined to the wrong train would be noticed.
    last.data = Filled(4, static_cast<uint8_t>(100 + i));
    const auto r = d.Process(last.Packet());
    ASSERT_TRUE(r.has_value());
    ASSERT_TRUE(r->has_value());
    EXPECT_EQ((*r)->payload.size(), 12u);
    EXPECT_EQ((*r)->payload[8], 100 + i);
    EXPECT_EQ((*r)->protocol, firsts[i].protocol);
  }
  EXPECT_EQ(d.TrainCount(), 0u);
}

TEST(DefragTest, DiscardDropsTrainsOlderThanCutoff) {
  Defragmenter d(0ns);
  // A zero age passed to the constructor selects the default of 30 seconds.
  EXPECT_EQ(d.MaxAge(), 30s);
  EXPECT_EQ(Defragmenter(5s).MaxAge(), 5s);
  const int64_t t0 = 1'700'000'000 * kSecond;
  ASSERT_TRUE(d.Process(Frag{.offset = 0, .more = true, .data = Filled(8), .id = 1}.Packet(t0)));
  ASSERT_TRUE(d.Process(
      Frag{.offset = 0, .more = true, .data = Filled(8), .id = 2}.Packet(t0 + 20 * kSecond)));
  // A later fragment refreshes the train's last seen time.
  ASSERT_TRUE(d.Process(
      Frag{.offset = 1, .more = true, .data = Filled(8), .id = 2}.Packet(t0 + 25 * kSecond)));

  // Acts as a periodic clean-up at the given time: trains last seen before that time minus the
  // maximum age are dropped, and their number is returned. At 29 s the cutoff lies before the
  // first train; at 31 s it is 1 s and drops it. The second train was last seen at 25 s, so it
  // survives the cutoff of 24 s and falls to the one of 26 s.
  auto tick = [&](int64_t at_ns) {
    return d.DiscardOlderThan(base::FromUnixNanos(at_ns) - d.MaxAge());
  };
  EXPECT_EQ(tick(t0 + 29 * kSecond), 0u);
  EXPECT_EQ(tick(t0 + 31 * kSecond), 1u);
  EXPECT_EQ(d.TrainCount(), 1u);
  EXPECT_EQ(tick(t0 + 54 * kSecond), 0u);
  EXPECT_EQ(tick(t0 + 56 * kSecond), 1u);
  EXPECT_EQ(d.TrainCount(), 0u);
  // Dropping by age has to give back the charged bytes as well; otherwise the memory bound would
  // slowly fill with trains that no longer exist.
  EXPECT_EQ(d.ChargedBytes(), 0u);
}

TEST(DefragTest, TrainLimitDropsLeastRecentlyTouched) {
  Defragmenter d(0ns, Limits{.max_trains = 3, .max_bytes = size_t{1} << 20});
  auto first = [](uint16_t id) {
    return Frag{.offset = 0, .more = true, .data = Filled(8), .id = id};
  };
  auto last = [](uint16_t id) {
    return Frag{.offset = 1, .more = false, .data = Filled(8), .id = id};
  };
  for (uint16_t id = 1; id <= 3; ++id) ASSERT_TRUE(d.Process(first(id).Packet()));
  // Touch train 1 again so that train 2 is now the oldest.
  ASSERT_TRUE(d.Process(Frag{.offset = 2, .more = true, .data = Filled(8), .id = 1}.Packet()));
  // A fourth train exceeds the limit of three and pushes out train 2. The new one is accepted, not
  // refused.
  ASSERT_TRUE(d.Process(first(4).Packet()));
  EXPECT_EQ(d.TrainCount(), 3u);

  for (uint16_t id : {3, 4}) {
    const auto r = d.Process(last(id).Packet());
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(r->has_value()) << "train " << id;
  }
  // The closing fragment finds no train and starts a new one, which has no beginning and so yields
  // nothing.
  const auto r2 = d.Process(last(2).Packet());  // its first fragment was dropped
  ASSERT_TRUE(r2.has_value());
  EXPECT_FALSE(r2->has_value());
}

// A flood of first fragments, each a new train, and a flood of tiny fragments in one train
// stay inside the byte bound.
TEST(DefragTest, FloodsStayBounded) {
  const Limits limits{.max_trains = 4096, .max_bytes = 256 * 1024};
  Defragmenter d(0ns, limits);
  // 5000 fragments of 1400 bytes are about 7 MB against a bound of 262144 bytes, so old trains
  // have to make way again and again. The bound is tested after each packet, not just at the end,
  // and no packet may be answered with an error.
  for (uint32_t i = 0; i < 5000; ++i) {
    Frag f{.offset = 0, .more = true, .data = Filled(1400), .id = static_cast<uint16_t>(i)};
    f.src = 0x0B000000 + (i >> 16);
    ASSERT_TRUE(d.Process(f.Packet()).has_value());
    ASSERT_LE(d.ChargedBytes(), limits.max_bytes);
  }
  EXPECT_GT(d.TrainCount(), 0u);

  // With the default bounds, small first fragments hit the train bound.
  Defragmenter by_count(0ns);
  // Here the payload is only 40000 bytes in all, far below the default byte bound, so the number
  // of trains is what stops the growth.
  for (uint32_t i = 0; i < 5000; ++i) {
    Frag f{.offset = 0, .more = true, .data = Filled(8), .id = static_cast<uint16_t>(i)};
    ASSERT_TRUE(by_count.Process(f.Packet()).has_value());
  }
  EXPECT_EQ(by_count.TrainCount(), 4096u);

  Defragmenter tiny(0ns, limits);
  size_t refused = 0;
  // Every second 8-byte block is left out, so the train never completes. All 4000 fragments
  // together carry just 32000 bytes of data, well under the bound of 262144. That some are refused
  // nonetheless shows that a fragment is charged with more than its payload, which is what limits
  // a train made of tiny pieces.
  for (uint16_t off = 0; off < 8000; off += 2) {
    const auto r =
        tiny.Process(Frag{.offset = off, .more = true, .data = Filled(8), .id = 99}.Packet());
    if (!r) {
      EXPECT_EQ(r.error().Text(),
                "defrag: fragment train exceeds the memory bound (262144 bytes), flushing it");
      ++refused;
    }
    ASSERT_LE(tiny.ChargedBytes(), limits.max_bytes);
  }
  EXPECT_GT(refused, 0u);
}

// ---- IPv6 ----

const auto kSrc6 = testsupport::IPv6Addr("2001:db8::10");
const auto kDst6 = testsupport::IPv6Addr("2001:db8::20");

packet::Packet Packet6(const Frame& l3, int64_t ts = 0) {
  return testsupport::MakePacket(testsupport::WrapLink(packet::kLinkEthernet, l3, 0x86DD),
                                 packet::kLinkEthernet, ts);
}

// One IPv6 fragment with a hand-written fragment header (next header 17) after the fixed
// header.
Frame Frag6(uint16_t offset, bool more, const std::vector<uint8_t>& data, uint32_t id = 7) {
  // The layout is next header, a reserved byte, 13 bits of offset with the more flag in the lowest
  // bit, and the identification with its high byte first. The offset straddles two bytes: 8190
  // becomes 0xFF and 0xF0, or 0xF1 when more fragments follow.
  std::vector<uint8_t> fh = {17,
                             0,
                             static_cast<uint8_t>(offset >> 5),
                             static_cast<uint8_t>(((offset & 0x1F) << 3) | (more ? 1 : 0)),
                             static_cast<uint8_t>(id >> 24),
                             static_cast<uint8_t>(id >> 16),
                             static_cast<uint8_t>(id >> 8),
                             static_cast<uint8_t>(id)};
  fh.insert(fh.end(), data.begin(), data.end());
  // Next header 44 in the fixed header announces the fragment header that opens the payload.
  return testsupport::IPv6Datagram(testsupport::Fields6(kSrc6, kDst6, 44), fh);
}

// Every order of three fragments rebuilds the datagram once; the rebuilt datagram loses the
// unfragmentable extension headers and the fragment header, and the destination options header
// inside the fragmentable part is walked to reach UDP.
TEST(DefragTest, IPv6ReassemblesInAnyOrderAndWalksTheRebuiltChain) {
  const std::string body(100, 'v');
  const Frame udp = testsupport::UDPSegment6(kSrc6, kDst6, 5062, 5060, testsupport::BytesOf(body));
  // The fragmentable part: a destination options header (8 bytes) and the UDP segment.
  Frame fragmentable = {17, 0, 1, 4, 0, 0, 0, 0};
  fragmentable.insert(fragmentable.end(), udp.begin(), udp.end());
  // The fragmentable part begins with destination options, next header 60. The headers 0
  // (hop-by-hop options) and 43 (routing) stand before the fragment header and repeat in each
  // fragment, so they must not turn up in the rebuilt datagram.
  const auto f = testsupport::Fields6(kSrc6, kDst6, 60, {{0, {}}, {43, {}}});
  const auto frags = testsupport::FragmentIPv6(f, fragmentable, 0xDEADBEEF, 48);
  // The fragmentable part has 8 + 8 + 100 = 116 bytes, cut into 48, 48 and 20.
  ASSERT_EQ(frags.size(), 3u);

  std::vector<int> order = {0, 1, 2};
  do {
    Defragmenter d(0ns);
    for (size_t i = 0; i < order.size(); ++i) {
      Frame fr = frags[order[i]];
      fr[7] = static_cast<uint8_t>(10 + i);  // hop limit marks the arrival position
      const auto r = d.ProcessIPv6(Packet6(fr));
      ASSERT_TRUE(r.has_value()) << r.error().Text();
      if (i + 1 < order.size()) {
        EXPECT_FALSE(r->has_value());
        continue;
      }
      ASSERT_TRUE(r->has_value());
      const packet::IPv6& ip = **r;
      EXPECT_FALSE(ip.IsFragment());
      // The walk has to go past the destination options: stopping at the first header would give
      // 60 here, not 17.
      EXPECT_EQ(ip.protocol, 17);
      EXPECT_EQ(ip.hop_limit, 12);
      EXPECT_EQ(ip.src, kSrc6);
      EXPECT_EQ(ip.dst, kDst6);
      EXPECT_EQ(ip.header.size(), 40u + 8u);  // fixed header and destination options
      // The payload is the UDP segment alone, since the options are counted with the header.
      EXPECT_EQ(Bytes(ip.payload), std::vector<uint8_t>(udp.begin(), udp.end()));
      EXPECT_EQ(d.TrainCount(), 0u);
    }
  } while (std::next_permutation(order.begin(), order.end()));
}

// The same checks and texts as for IPv4, the same table, bounds and age.
TEST(DefragTest, IPv6FragmentsAreBoundedAndCountedAsIPv4Ones) {
  Defragmenter d(0ns);
  const auto small = d.ProcessIPv6(Packet6(Frag6(0, true, Filled(4))));
  ASSERT_FALSE(small);
  EXPECT_EQ(small.error().Text(), "defrag: fragment too small (handcrafted? 4 < 8)");
  const auto far = d.ProcessIPv6(Packet6(Frag6(8190, false, Filled(8))));
  ASSERT_FALSE(far);
  EXPECT_EQ(far.error().Text(), "defrag: fragment offset too big (handcrafted? 8190 > 8183)");

  // Duplicates are ignored; the same identification between other addresses, or in IPv4, is
  // another train.
  ASSERT_TRUE(d.ProcessIPv6(Packet6(Frag6(0, true, Filled(16)), 1 * kSecond)));
  ASSERT_TRUE(d.ProcessIPv6(Packet6(Frag6(0, true, Filled(16)), 2 * kSecond)));
  EXPECT_EQ(d.TrainCount(), 1u);
  ASSERT_TRUE(d.Process(Frag{.offset = 0, .more = true, .data = Filled(16)}.Packet(3 * kSecond)));
  EXPECT_EQ(d.TrainCount(), 2u);

  // Age: both families go by the same cutoff.
  EXPECT_EQ(d.DiscardOlderThan(base::FromUnixNanos(3 * kSecond)), 1u);
  EXPECT_EQ(d.DiscardOlderThan(base::FromUnixNanos(4 * kSecond)), 1u);

  // The train bound holds for both families together.
  Defragmenter bounded(0ns, Limits{.max_trains = 4, .max_bytes = size_t{1} << 20});
  // Three rounds start six trains, one of each family per round, against a limit of four. Separate
  // tables would hold three each and drop none.
  for (uint32_t i = 0; i < 3; ++i) {
    ASSERT_TRUE(bounded.ProcessIPv6(Packet6(Frag6(0, true, Filled(8), i))));
    ASSERT_TRUE(bounded.Process(
        Frag{.offset = 0, .more = true, .data = Filled(8), .id = static_cast<uint16_t>(i)}
            .Packet()));
  }
  EXPECT_EQ(bounded.TrainCount(), 4u);
}

TEST(DefragTest, IPv6UnfragmentedIsAViewAndIPv4GivesNothing) {
  Defragmenter d(0ns);
  const Frame l3 = testsupport::IPv6Datagram(
      testsupport::Fields6(kSrc6, kDst6),
      testsupport::UDPSegment6(kSrc6, kDst6, 1, 2, testsupport::BytesOf("hi")));
  const auto p = Packet6(l3);
  const auto r = d.ProcessIPv6(p);
  ASSERT_TRUE(r.has_value() && r->has_value());
  // An unfragmented datagram points into the packet itself, so the packet must outlive the result.
  EXPECT_EQ((*r)->payload.data(), p.IPv6Layer()->payload.data());
  // The mirror of the IPv4 case: a packet of the other family gives a success without a datagram,
  // so a caller has to choose the method by the packet's family.
  const auto v4 = d.ProcessIPv6(testsupport::MakePacket(testsupport::FrameBuilder().UDP("x")));
  ASSERT_TRUE(v4.has_value());
  EXPECT_FALSE(v4->has_value());
}

TEST(DefragTest, DefaultLimits) {
  // The train limit of 4096 is also the count that the flood test expects from a Defragmenter
  // built without limits, so the two must change together. The byte bound is 64 MiB.
  const Limits l;
  EXPECT_EQ(l.max_trains, 4096u);
  EXPECT_EQ(l.max_bytes, size_t{64} << 20);
}

}  // namespace
}  // namespace tavrel::defrag
