// The SDP line parser: checks an SDP body against the line grammar (line order, the o=, c=, t=
// and m= fields, media types and transport tokens) and cuts it into the parts media extraction
// reads. Lines end with LF or CR LF; blank lines are skipped.
//
// The result views into the body it was given and must not outlive it. Stateless; safe on any
// thread.
#pragma once

#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace tavrel::sdp {

// a=key:value; a line without a colon, or whose colon comes first, is all key.
using Attribute = std::pair<std::string_view, std::string_view>;

// The fields of a c= line.
struct Connection {
  std::string_view net_type;
  std::string_view addr_type;
  std::string_view address;  // may be empty
};

struct RawMedia {
  std::string_view type;
  uint16_t port = 0;
  std::vector<std::string_view> formats;
  std::optional<Connection> connection;  // the section's first c= line
  std::vector<Attribute> attributes;
};

struct RawSession {
  std::string_view origin_address;
  std::optional<Connection> connection;
  std::vector<Attribute> attributes;
  std::vector<RawMedia> media;
};

// The parts of body, or an error naming the line that breaks the grammar.
base::Result<RawSession> ParseRaw(std::string_view body);

}  // namespace tavrel::sdp
