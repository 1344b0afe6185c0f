// The header lines a Message keeps, and the system's own scans that do not go through the
// parser: the raw header block and the Reason header.
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "sipmsg/message.h"
#include "text.h"

namespace tavrel::sipmsg {

// Packs header names and values back to back in one string and finds them again by offset, so
// growing or copying the string does not upset the entries. Views cut from it by operator[] and
// Values can dangle once Add or Reserve reallocates. ExtractRawHeaders fills such a store straight
// from message bytes and passes over unusable lines instead of failing. ParseReasonHeader does not
// touch the store and returns its own copies.
RawHeaders::Field RawHeaders::operator[](std::size_t i) const {
  // No bounds check here: i must be below size().
  const Entry& e = entries_[i];
  const std::string_view t(text_);
  return Field{t.substr(e.start, e.name_len), t.substr(e.start + e.name_len, e.value_len)};
}

// The comparison is exact and Add folds names, so a name with an upper-case letter matches
// nothing.
std::vector<std::string_view> RawHeaders::Values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    const Field f = (*this)[i];
    if (f.name == name) out.push_back(f.value);
  }
  return out;
}

void RawHeaders::Reserve(std::size_t lines, std::size_t bytes) {
  entries_.reserve(lines);
  text_.reserve(bytes);
}

// Into an empty store, Add("Via", "x") leaves "viax" and the entry {0, 3, 1}; the next line starts
// at 4.
void RawHeaders::Add(std::string_view name, std::string_view value) {
  const std::size_t start = text_.size();
  text_.resize(start + name.size() + value.size());
  char* out = text_.data() + start;
  for (const char c : name) *out++ = text::ToLowerASCII(c);
  // An empty view may hold a null pointer, which memcpy must not get even for zero bytes.
  if (!value.empty()) std::memcpy(out, value.data(), value.size());
  entries_.push_back(Entry{start, name.size(), value.size()});
}

RawHeaders ExtractRawHeaders(std::string_view data) {
  RawHeaders headers;
  std::size_t pos = data.find('\n');
  if (pos == std::string_view::npos) return headers;
  ++pos;
  while (pos < data.size()) {
    std::string_view line;
    const std::size_t nl = data.find('\n', pos);
    if (nl == std::string_view::npos) {
      line = data.substr(pos);
      pos = data.size();
    } else {
      line = data.substr(pos, nl - pos);
      pos = nl + 1;
      while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    }
    // Stopping here keeps body lines that contain a colon from being taken as headers.
    if (line.empty()) break;
    // A folded continuation line belongs to the header before it; it is not joined here.
    if (text::IsSpaceTab(line.front())) continue;
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view name = text::TrimSpace(line.substr(0, colon));
    if (name.empty()) continue;
    headers.Add(name, text::TrimSpace(line.substr(colon + 1)));
  }
  return headers;
}

std::optional<ReasonHeader> ParseReasonHeader(std::string_view value) {
  value = text::TrimSpace(value);
  ReasonHeader r;
  std::size_t semi = value.find(';');
  // Without a ';' semi is npos, so substr takes the whole value and the loop is skipped.
  r.protocol = text::TrimSpace(value.substr(0, semi));
  if (r.protocol.empty()) return std::nullopt;
  while (semi != std::string_view::npos) {
    const std::size_t start = semi + 1;
    // Advanced before any continue, so a skipped piece cannot stall the loop.
    semi = value.find(';', start);
    const std::string_view piece =
        text::TrimSpace(value.substr(start, semi == std::string_view::npos ? semi : semi - start));
    const std::size_t eq = piece.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view key = text::TrimSpace(piece.substr(0, eq));
    std::string_view param = text::TrimSpace(piece.substr(eq + 1));
    if (text::EqualFold(key, "text")) {
      while (!param.empty() && param.front() == '"') param.remove_prefix(1);
      while (!param.empty() && param.back() == '"') param.remove_suffix(1);
      r.text = param;
    } else if (text::EqualFold(key, "cause")) {
      // An unparsable cause leaves the earlier value, initially 0; among parsable repeats the last
      // wins.
      if (auto cause = text::ParseSignedDecimal(param)) r.cause = *cause;
    }
  }
  return r;
}

}  // namespace tavrel::sipmsg
