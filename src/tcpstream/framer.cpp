#include "tcpstream/framer.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace tavrel::tcpstream {
namespace {

bool startsWithFold(std::string_view s, std::string_view lowerPrefix) {
  if (s.size() < lowerPrefix.size()) return false;
  for (size_t i = 0; i < lowerPrefix.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lowerPrefix[i]) return false;
  }
  return true;
}

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// A signed decimal integer: optional sign, at least one digit, nothing else, no overflow.
std::optional<int64_t> parseDecimal(std::string_view s) {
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

bool onlyCR(const uint8_t* b, const uint8_t* e) {
  return std::all_of(b, e, [](uint8_t c) { return c == '\r'; });
}

// The line without its trailing carriage returns and line feeds is empty.
bool blankLine(const uint8_t* b, const uint8_t* e) {
  while (e > b && (e[-1] == '\r' || e[-1] == '\n')) --e;
  return e == b;
}

}  // namespace

std::optional<int64_t> parseContentLength(std::string_view line) {
  if (!startsWithFold(line, "content-length:") && !startsWithFold(line, "l:")) {
    return std::nullopt;
  }
  std::string_view v = line.substr(line.find(':') + 1);
  while (!v.empty() && isSpace(v.front())) v.remove_prefix(1);
  while (!v.empty() && isSpace(v.back())) v.remove_suffix(1);
  return parseDecimal(v);
}

void Framer::feed(std::span<const uint8_t> data, MessageSink& sink) {
  const uint8_t* p = data.data();
  const uint8_t* end = p + data.size();
  while (p < end) {
    switch (mode_) {
      case Mode::kHeader:
        p = readHeader(p, end, sink);
        break;
      case Mode::kBody:
        p = readBody(p, end, sink);
        break;
      case Mode::kSkipBody:
        p = skipBody(p, end);
        break;
      case Mode::kResync:
        p = resync(p, end);
        break;
    }
  }
}

void Framer::reset() {
  msg_ = std::vector<uint8_t>();
  mode_ = Mode::kHeader;
  lineHasText_ = false;
  lineStart_ = 0;
  bodyLen_ = 0;
  remaining_ = 0;
}

// Scans whole lines in place and copies a run of the message into msg_ only when the chunk
// ends or the header block is complete, so a message that arrives in one piece is copied once.
const uint8_t* Framer::readHeader(const uint8_t* p, const uint8_t* end, MessageSink& sink) {
  const uint8_t* seg = p;
  for (;;) {
    const size_t copied = msg_.size();
    const auto* nl = static_cast<const uint8_t*>(std::memchr(p, '\n', end - p));
    const uint8_t* lineEnd = nl != nullptr ? nl + 1 : end;
    const size_t msgLen = copied + static_cast<size_t>(lineEnd - seg);
    const size_t lineLen = msgLen - lineStart_;
    if (lineLen > limits_.maxLine || msgLen > limits_.maxHeader) {
      // Whether the line seen so far holds text decides where resynchronisation ends.
      bool text = lineStart_ < copied && !onlyCR(msg_.data() + lineStart_, msg_.data() + copied);
      const uint8_t* lineInChunk = lineStart_ < copied ? seg : seg + (lineStart_ - copied);
      text = text || !onlyCR(lineInChunk, nl != nullptr ? nl : end);
      overflow(lineLen > limits_.maxLine ? DropReason::kLineTooLong : DropReason::kHeaderTooLarge,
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
    if (lineStart_ >= copied) {
      lb = seg + (lineStart_ - copied);
      le = lineEnd;
    } else {
      // The line began in an earlier chunk: complete it in msg_ to look at it.
      msg_.insert(msg_.end(), seg, lineEnd);
      seg = lineEnd;
      lb = msg_.data() + lineStart_;
      le = msg_.data() + msg_.size();
    }
    if (blankLine(lb, le)) {
      headerComplete(seg, lineEnd, end, sink);
      return lineEnd;
    }
    if (auto cl = parseContentLength(
            std::string_view(reinterpret_cast<const char*>(lb), static_cast<size_t>(le - lb)))) {
      bodyLen_ = *cl;
    }
    lineStart_ = msgLen;
    p = lineEnd;
  }
}

void Framer::headerComplete(const uint8_t* seg, const uint8_t* p, const uint8_t* end,
                            MessageSink& sink) {
  const size_t headerLen = msg_.size() + static_cast<size_t>(p - seg);
  if (bodyLen_ > limits_.maxBody) {
    const auto skip = static_cast<uint64_t>(bodyLen_);
    reset();
    mode_ = Mode::kSkipBody;
    remaining_ = skip;
    sink.dropped(DropReason::kBodyTooLarge);
    return;
  }
  // Reserve for the body bytes already here only: a Content-Length alone buys no memory.
  const uint64_t body = bodyLen_ > 0 ? static_cast<uint64_t>(bodyLen_) : 0;
  const uint64_t here = std::min<uint64_t>(body, static_cast<uint64_t>(end - p));
  msg_.reserve(headerLen + here);
  msg_.insert(msg_.end(), seg, p);
  if (body == 0) {
    emit(sink);
    return;
  }
  mode_ = Mode::kBody;
  remaining_ = body;
}

const uint8_t* Framer::readBody(const uint8_t* p, const uint8_t* end, MessageSink& sink) {
  const auto take = static_cast<size_t>(std::min<uint64_t>(remaining_, end - p));
  msg_.insert(msg_.end(), p, p + take);
  remaining_ -= take;
  if (remaining_ == 0) emit(sink);
  return p + take;
}

const uint8_t* Framer::skipBody(const uint8_t* p, const uint8_t* end) {
  const auto take = static_cast<size_t>(std::min<uint64_t>(remaining_, end - p));
  remaining_ -= take;
  if (remaining_ == 0) mode_ = Mode::kHeader;
  return p + take;
}

const uint8_t* Framer::resync(const uint8_t* p, const uint8_t* end) {
  for (;;) {
    const auto* nl = static_cast<const uint8_t*>(std::memchr(p, '\n', end - p));
    if (nl == nullptr) {
      lineHasText_ = lineHasText_ || !onlyCR(p, end);
      return end;
    }
    const bool empty = !lineHasText_ && onlyCR(p, nl);
    lineHasText_ = false;
    if (empty) {
      mode_ = Mode::kHeader;
      return nl + 1;
    }
    p = nl + 1;
  }
}

void Framer::overflow(DropReason why, bool lineHasText, MessageSink& sink) {
  reset();
  mode_ = Mode::kResync;
  lineHasText_ = lineHasText;
  sink.dropped(why);
}

void Framer::emit(MessageSink& sink) {
  std::vector<uint8_t> m = std::move(msg_);
  reset();
  sink.deliver(std::move(m));
}

}  // namespace tavrel::tcpstream
