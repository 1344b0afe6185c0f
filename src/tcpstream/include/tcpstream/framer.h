// Framer: cuts one TCP stream direction into SIP messages (RFC 3261 stream framing).
//
// A message is the header block exactly as received, every line with its own ending, up to and
// including the empty line, followed by Content-Length body bytes ("l:" is the compact form; the
// last such header wins; a value that is not a decimal integer leaves the line an ordinary
// header; 0 or less means no body). Nothing else is interpreted.
//
// The framer is incremental: the reassembler hands it each run of in-order bytes as it arrives
// and it emits every message that completes, on the calling thread. One framer per stream, so
// the messages of a stream keep their order and no thread per stream is needed.
//
// Untrusted input is bounded: a header line over `max_line` bytes or a header block over
// `max_header` bytes drops the message, and framing resynchronises after the next empty line;
// a Content-Length over `max_body` drops the message and its announced body bytes are skipped
// without being kept, which keeps an honest oversized message from desynchronising the stream.
// Memory held for a partial message stays below twice the bytes received for it and below
// max_header + max_body.
//
// Not thread-safe: one thread uses a framer at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace tavrel::tcpstream {

// Returns the Content-Length value if the line (without its line ending) is a Content-Length
// header: it begins with "content-length:" or "l:" in any letter case (no blank before the
// colon), and what follows the first colon, trimmed of white space, is a signed decimal integer.
std::optional<int64_t> ParseContentLength(std::string_view line);

struct FramerLimits {
  size_t max_line = 16 * 1024;    // one header line, ending included
  size_t max_header = 64 * 1024;  // the whole header block, empty line included
  int64_t max_body = 64 * 1024;   // the largest Content-Length that is framed
};

// Why a message was dropped.
enum class DropReason { kLineTooLong, kHeaderTooLarge, kBodyTooLarge };

// Where framed messages go.
class MessageSink {
 public:
  virtual ~MessageSink() = default;
  virtual void Deliver(std::vector<uint8_t>&& message) = 0;
  virtual void Dropped(DropReason) {}
};

class Framer {
 public:
  explicit Framer(FramerLimits limits = {}) : limits_(limits) {}

  // Frames the next bytes of the stream; every message that completes goes to sink, in order.
  void Feed(std::span<const uint8_t> data, MessageSink& sink);

  // The stream ended (or a new one starts on this framer): a partial message is dropped.
  void Reset();

  // Bytes of heap memory held for the partial message.
  size_t BufferedBytes() const { return msg_.capacity(); }

 private:
  enum class Mode : uint8_t { kHeader, kBody, kSkipBody, kResync };

  const uint8_t* ReadHeader(const uint8_t* p, const uint8_t* end, MessageSink& sink);
  const uint8_t* ReadBody(const uint8_t* p, const uint8_t* end, MessageSink& sink);
  const uint8_t* SkipBody(const uint8_t* p, const uint8_t* end);
  const uint8_t* Resync(const uint8_t* p, const uint8_t* end);
  // The header block ended at p (one past the empty line's line feed); seg is the first byte of
  // the message not yet copied into msg_.
  void HeaderComplete(const uint8_t* seg, const uint8_t* p, const uint8_t* end, MessageSink& sink);
  void Overflow(DropReason why, bool line_has_text, MessageSink& sink);
  void Emit(MessageSink& sink);

  FramerLimits limits_;
  std::vector<uint8_t> msg_;  // the partial message received so far
  Mode mode_ = Mode::kHeader;
  bool line_has_text_ = false;  // kResync: the current line has a byte other than CR
  size_t line_start_ = 0;       // kHeader: offset of the current line in the message
  int64_t body_len_ = 0;        // kHeader: the last Content-Length seen
  uint64_t remaining_ = 0;      // kBody, kSkipBody: body bytes still to come
};

}  // namespace tavrel::tcpstream
