// SIP message model and parser.
//
// Parse() turns the bytes of one SIP message (a UDP payload, or one message framed out of a TCP
// stream) into a Message: a flat record that owns copies of everything the rest of the system
// reads from SIP, so it stays valid after the input buffer is reused. Parse() keeps no state and
// is safe to call from any number of threads at once.
//
// Every UDP datagram is offered to Parse() first and nearly all of them are RTP, so bytes that
// cannot start a SIP message are refused after a few byte comparisons and without allocating
// (the error shares one fixed text); MaybeSIP() is that test on its own.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tavrel::sipmsg {

// Longest message the parser accepts.
inline constexpr std::size_t kMaxMessageSize = 65535;

enum Kind : std::uint8_t {
  kKindRequest = 0,
  kKindResponse = 1,
};

// One name-addr of a From, To or Contact header.
struct SIPAddr {
  std::string display_name;  // text between the quotes, or the trimmed text before '<'
  std::string user;          // user part of the URI, without the password
  std::string host;          // as written; an IPv6 reference keeps its brackets
  std::int64_t port = 0;     // 0 when the URI has none
  // Canonical URI text: lower-case scheme ':' [user[':'password]'@'] host [':'port]
  // [';'params joined by ';'] ['?'headers joined by '&'].
  std::string uri;

  friend bool operator==(const SIPAddr&, const SIPAddr&) = default;
};

// One parsed Reason header (RFC 3326 shape).
struct ReasonHeader {
  std::string protocol;    // token before the first ';', trimmed ("SIP", "Q.850")
  std::int64_t cause = 0;  // "cause" parameter; 0 when absent or not a decimal integer
  std::string text;        // "text" parameter without its enclosing double quotes

  friend bool operator==(const ReasonHeader&, const ReasonHeader&) = default;
};

// The raw header lines of a message in message order: each name trimmed and lower-cased as
// written (compact forms are not expanded), each value trimmed. Owns its text in one buffer.
class RawHeaders {
 public:
  struct Field {
    std::string_view name;
    std::string_view value;
  };

  // Number of header lines.
  std::size_t size() const { return entries_.size(); }
  Field operator[](std::size_t i) const;
  // The values of the lines named name (lower case), in message order.
  std::vector<std::string_view> Values(std::string_view name) const;

  void Reserve(std::size_t lines, std::size_t bytes);
  // Appends a line; name is stored lower-cased.
  void Add(std::string_view name, std::string_view value);

  // Equal when they hold the same lines in the same order.
  friend bool operator==(const RawHeaders&, const RawHeaders&) = default;

 private:
  struct Entry {
    std::size_t start;  // offset of the name in text_; the value follows it
    std::size_t name_len;
    std::size_t value_len;
    friend bool operator==(const Entry&, const Entry&) = default;
  };
  std::string text_;
  std::vector<Entry> entries_;
};

// One SIP request or response.
struct Message {
  // Defaulted out of line, so a value-initialised Message (the one Parse builds inside its
  // result) is made by the member initialisers alone, without first zeroing the whole record.
  Message();

  sipmsg::Kind kind = kKindRequest;
  std::string method;            // upper-case; empty for a response
  std::int64_t status_code = 0;  // 0 for a request
  std::string reason_phrase;     // everything after the status code; empty for a request
  std::string call_id;
  SIPAddr from;
  std::string from_tag;
  SIPAddr to;
  std::string to_tag;
  std::vector<SIPAddr> contact;       // one per Contact value, message order
  std::vector<ReasonHeader> reasons;  // one per Reason header that parses, message order
  std::vector<std::string> via;       // canonical text of each Via value, message order
  std::uint32_t cseq_num = 0;
  std::string cseq_method;   // as written, not case-folded
  std::string user_agent;    // first User-Agent header
  std::string body;          // raw body bytes (any byte values)
  std::string content_type;  // first Content-Type header
  // Every header line of the raw header block; a folded line gives only its first line's value.
  RawHeaders headers;
};

// What the parser accepts beyond RFC 3261.
struct ParseOptions {
  // A URI or Via host that is an IPv6 address written without brackets
  // (sip:9876@fe80:0:0:0:21a:a0ff:fe07:32e0), as IPv6 phones do: accepted when the whole
  // host-and-port text parses as one IPv6 address, which then has no port. A text that is an
  // address only once a trailing ":port" is cut off is ambiguous and still refused.
  bool bare_ipv6_hosts = false;
};

// Parses one complete SIP message. Errors read "parse SIP: <what was wrong and where>".
base::Result<Message> Parse(std::span<const std::uint8_t> data, const ParseOptions& o = {});
base::Result<Message> Parse(std::string_view data, const ParseOptions& o = {});

// False when data cannot be the start of a SIP message: the first bytes are neither "SIP"/"sip"
// nor a method token followed by a space. Stops at the first byte that cannot belong to a method
// token (the first one for RTP), never allocates. Parse() refuses the same inputs.
bool MaybeSIP(std::string_view data);

// ---- Steps of Parse, exposed for tests ----

// One parameter of a header (";name=value"), views into the message. A quoted value is given
// without its quotes; a bare name has an empty value.
struct HeaderParam {
  std::string_view name;
  std::string_view value;
};

// A URI as the parser cut it out of a header or the request line: views into the message.
struct URIParts {
  bool wildcard = false;  // the bare "*" of a Contact
  std::string_view scheme;
  std::string_view user;
  std::string_view password;
  bool has_password = false;
  std::string_view host;
  std::int64_t port = 0;
  std::string_view params;   // text between the first ';' and '?', as written
  std::string_view headers;  // text after '?', as written
};

// The raw header block scanned on its own: the start line is skipped, CRs before each LF are
// dropped, folded continuation lines and lines without ':' are skipped, the scan stops at the
// first empty line. Names are trimmed and lower-cased, values trimmed.
RawHeaders ExtractRawHeaders(std::string_view data);

// Parses a Reason header value; nullopt when its protocol token is empty.
std::optional<ReasonHeader> ParseReasonHeader(std::string_view value);

// Value of the first parameter named exactly "tag" (case-sensitive); empty when there is none.
std::string_view HeaderTag(std::span<const HeaderParam> params);

// Sets every field of out from a display name and a parsed URI, reusing out's string storage.
void AssignSIPAddr(SIPAddr& a, std::string_view display_name, const URIParts& uri);

}  // namespace tavrel::sipmsg
