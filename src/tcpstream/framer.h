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
// Untrusted input is bounded: a header line over `maxLine` bytes or a header block over
// `maxHeader` bytes drops the message, and framing resynchronises after the next empty line;
// a Content-Length over `maxBody` drops the message and its announced body bytes are skipped
// without being kept, which keeps an honest oversized message from desynchronising the stream.
// Memory held for a partial message stays below twice the bytes received for it and below
// maxHeader + maxBody.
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
std::optional<int64_t> parseContentLength(std::string_view line);

struct FramerLimits {
  size_t maxLine = 16 * 1024;    // one header line, ending included
  size_t maxHeader = 64 * 1024;  // the whole header block, empty line included
  int64_t maxBody = 64 * 1024;   // the largest Content-Length that is framed
};

// Why a message was dropped.
enum class DropReason { kLineTooLong, kHeaderTooLarge, kBodyTooLarge };

// Where framed messages go.
class MessageSink {
 public:
  virtual ~MessageSink() = default;
  virtual void deliver(std::vector<uint8_t>&& message) = 0;
  virtual void dropped(DropReason) {}
};

class Framer {
 public:
  explicit Framer(FramerLimits limits = {}) : limits_(limits) {}

  // Frames the next bytes of the stream; every message that completes goes to sink, in order.
  void feed(std::span<const uint8_t> data, MessageSink& sink);

  // The stream ended (or a new one starts on this framer): a partial message is dropped.
  void reset();

  // Bytes of heap memory held for the partial message.
  size_t bufferedBytes() const { return msg_.capacity(); }

 private:
  enum class Mode : uint8_t { kHeader, kBody, kSkipBody, kResync };

  const uint8_t* readHeader(const uint8_t* p, const uint8_t* end, MessageSink& sink);
  const uint8_t* readBody(const uint8_t* p, const uint8_t* end, MessageSink& sink);
  const uint8_t* skipBody(const uint8_t* p, const uint8_t* end);
  const uint8_t* resync(const uint8_t* p, const uint8_t* end);
  // The header block ended at p (one past the empty line's line feed); seg is the first byte of
  // the message not yet copied into msg_.
  void headerComplete(const uint8_t* seg, const uint8_t* p, const uint8_t* end, MessageSink& sink);
  void overflow(DropReason why, bool lineHasText, MessageSink& sink);
  void emit(MessageSink& sink);

  FramerLimits limits_;
  std::vector<uint8_t> msg_;  // the partial message received so far
  Mode mode_ = Mode::kHeader;
  bool lineHasText_ = false;  // kResync: the current line has a byte other than CR
  size_t lineStart_ = 0;      // kHeader: offset of the current line in the message
  int64_t bodyLen_ = 0;       // kHeader: the last Content-Length seen
  uint64_t remaining_ = 0;    // kBody, kSkipBody: body bytes still to come
};

}  // namespace tavrel::tcpstream
