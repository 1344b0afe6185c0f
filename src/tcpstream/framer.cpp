#include "tcpstream/framer.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace tavrel::tcpstream {
namespace {

bool StartsWithFold(std::string_view s, std::string_view lower_prefix) {
  if (s.size() < lower_prefix.size()) return false;
  for (size_t i = 0; i < lower_prefix.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower_prefix[i]) return false;
  }
  return true;
}

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// A signed decimal integer: optional sign, at least one digit, nothing else, no overflow.
std::optional<int64_t> ParseDecimal(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  // Accumulate as a negative number so that the minimum value fits.
  int64_t v = 0;
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const int d = c - '0';
    if (v < (kMin + d) / 10) return std::nullopt;
    v = v * 10 - d;
  }
  if (!negative) {
    if (v == kMin) return std::nullopt;
    v = -v;
  }
  return v;
}

bool OnlyCR(const uint8_t* b, const uint8_t* e) {
  return std::all_of(b, e, [](uint8_t c) { return c == '\r'; });
}

// The line without its trailing carriage returns and line feeds is empty.
bool BlankLine(const uint8_t* b, const uint8_t* e) {
  while (e > b && (e[-1] == '\r' || e[-1] == '\n')) --e;
  return e == b;
}

}  // namespace

std::optional<int64_t> ParseContentLength(std::string_view line) {
  if (!StartsWithFold(line, "content-length:") && !StartsWithFold(line, "l:")) {
    return std::nullopt;
  }
  std::string_view v = line.substr(line.find(':') + 1);
  while (!v.empty() && IsSpace(v.front())) v.remove_prefix(1);
  while (!v.empty() && IsSpace(v.back())) v.remove_suffix(1);
  return ParseDecimal(v);
}

void Framer::Feed(std::span<const uint8_t> data, MessageSink& sink) {
  const uint8_t* p = data.data();
  const uint8_t* end = p + data.size();
  while (p < end) {
    switch (mode_) {
      case Mode::kHeader:
        p = ReadHeader(p, end, sink);
        break;
      case Mode::kBody:
        p = ReadBody(p, end, sink);
        break;
      case Mode::kSkipBody:
        p = SkipBody(p, end);
        break;
      case Mode::kResync:
        p = Resync(p, end);
        break;
    }
  }
}

void Framer::Reset() {
  msg_ = std::vector<uint8_t>();
  mode_ = Mode::kHeader;
  line_has_text_ = false;
  line_start_ = 0;
  body_len_ = 0;
  remaining_ = 0;
}

// Scans whole lines in place and copies a run of the message into msg_ only when the chunk
// ends or the header block is complete, so a message that arrives in one piece is copied once.
const uint8_t* Framer::ReadHeader(const uint8_t* p, const uint8_t* end, MessageSink& sink) {
  const uint8_t* seg = p;
  for (;;) {
    const size_t copied = msg_.size();
    const auto* nl = static_cast<const uint8_t*>(std::memchr(p, '\n', end - p));
    const uint8_t* line_end = nl != nullptr ? nl + 1 : end;
    const size_t msg_len = copied + static_cast<size_t>(line_end - seg);
    const size_t line_len = msg_len - line_start_;
    if (line_len > limits_.max_line || msg_len > limits_.max_header) {
      // Whether the line seen so far holds text decides where resynchronisation ends.
      bool text = line_start_ < copied && !OnlyCR(msg_.data() + line_start_, msg_.data() + copied);
      const uint8_t* line_in_chunk = line_start_ < copied ? seg : seg + (line_start_ - copied);
      text = text || !OnlyCR(line_in_chunk, nl != nullptr ? nl : end);
      Overflow(line_len > limits_.max_line ? DropReason::kLineTooLong : DropReason::kHeaderTooLarge,
               text, sink);
      // Resynchronisation takes over at the line feed, if there is one.
      return nl != nullptr ? nl : end;
    }
    if (nl == nullptr) {
      msg_.insert(msg_.end(), seg, end);
      return end;
    }
    const uint8_t* lb;
    const uint8_t* le;
    if (line_start_ >= copied) {
      lb = seg + (line_start_ - copied);
      le = line_end;
    } else {
      // The line began in an earlier chunk: complete it in msg_ to look at it.
      msg_.insert(msg_.end(), seg, line_end);
      seg = line_end;
      lb = msg_.data() + line_start_;
      le = msg_.data() + msg_.size();
    }
    if (BlankLine(lb, le)) {
      HeaderComplete(seg, line_end, end, sink);
      return line_end;
    }
    if (auto cl = ParseContentLength(
            std::string_view(reinterpret_cast<const char*>(lb), static_cast<size_t>(le - lb)))) {
      body_len_ = *cl;
    }
    line_start_ = msg_len;
    p = line_end;
  }
}

void Framer::HeaderComplete(const uint8_t* seg, const uint8_t* p, const uint8_t* end,
                            MessageSink& sink) {
  const size_t header_len = msg_.size() + static_cast<size_t>(p - seg);
  if (body_len_ > limits_.max_body) {
    const auto skip = static_cast<uint64_t>(body_len_);
    Reset();
    mode_ = Mode::kSkipBody;
    remaining_ = skip;
    sink.Dropped(DropReason::kBodyTooLarge);
    return;
  }
  // Reserve for the body bytes already here only: a Content-Length alone buys no memory.
  const uint64_t body = body_len_ > 0 ? static_cast<uint64_t>(body_len_) : 0;
  const uint64_t here = std::min<uint64_t>(body, static_cast<uint64_t>(end - p));
  msg_.reserve(header_len + here);
  msg_.insert(msg_.end(), seg, p);
  if (body == 0) {
    Emit(sink);
    return;
  }
  mode_ = Mode::kBody;
  remaining_ = body;
}

const uint8_t* Framer::ReadBody(const uint8_t* p, const uint8_t* end, MessageSink& sink) {
  const auto take = static_cast<size_t>(std::min<uint64_t>(remaining_, end - p));
  msg_.insert(msg_.end(), p, p + take);
  remaining_ -= take;
  if (remaining_ == 0) Emit(sink);
  return p + take;
}

const uint8_t* Framer::SkipBody(const uint8_t* p, const uint8_t* end) {
  const auto take = static_cast<size_t>(std::min<uint64_t>(remaining_, end - p));
  remaining_ -= take;
  if (remaining_ == 0) mode_ = Mode::kHeader;
  return p + take;
}

const uint8_t* Framer::Resync(const uint8_t* p, const uint8_t* end) {
  for (;;) {
    const auto* nl = static_cast<const uint8_t*>(std::memchr(p, '\n', end - p));
    if (nl == nullptr) {
      line_has_text_ = line_has_text_ || !OnlyCR(p, end);
      return end;
    }
    const bool empty = !line_has_text_ && OnlyCR(p, nl);
    line_has_text_ = false;
    if (empty) {
      mode_ = Mode::kHeader;
      return nl + 1;
    }
    p = nl + 1;
  }
}

void Framer::Overflow(DropReason why, bool line_has_text, MessageSink& sink) {
  Reset();
  mode_ = Mode::kResync;
  line_has_text_ = line_has_text;
  sink.Dropped(why);
}

void Framer::Emit(MessageSink& sink) {
  std::vector<uint8_t> m = std::move(msg_);
  Reset();
  sink.Deliver(std::move(m));
}

}  // namespace tavrel::tcpstream
