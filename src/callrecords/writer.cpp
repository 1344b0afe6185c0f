/*
 * Moves call records from any thread through a bounded queue to one writer thread, which appends
 * them as JSON lines. Reopen requests travel in the same queue, so they keep their place among the
 * records. After construction only that thread uses the file, until Close has joined it.
 */
#include "callrecords/writer.h"

#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include "base/format.h"
#include "base/log.h"

namespace tavrel::callrecords {
namespace {

// Upper limit on the items taken from the queue at once, and so on the lines held in memory before
// a write.
constexpr size_t kBatch = 256;

std::string ErrnoText() {
  return std::strerror(errno);  // NOLINT(concurrency-mt-unsafe): the text is copied at once
}

base::Result<std::FILE*> OpenPath(const std::string& path) {
  if (path == kStdout) return stdout;
  std::FILE* f = std::fopen(path.c_str(), "ae");  // append, close on exec
  if (f == nullptr) {
    return base::Fail("open call records file " + base::Quote(path) + ": " + ErrnoText());
  }
  return f;
}

}  // namespace

base::Result<std::unique_ptr<FileWriter>> FileWriter::Open(const std::string& path,
                                                           size_t capacity) {
  auto f = OpenPath(path);
  if (!f) return base::Fail(f.error());
  return std::unique_ptr<FileWriter>(new FileWriter(path, *f, capacity));
}

FileWriter::FileWriter(std::string path, std::FILE* f, size_t capacity)
    : path_(std::move(path)), queue_(capacity), file_(f) {
  // Started in the body, once the members that Loop uses are initialised.
  thread_ = std::thread([this] { Loop(); });
}

FileWriter::~FileWriter() {
  Close();
}

void FileWriter::Write(CallRecord r) {
  // A refused record is gone; the counter is the only trace of it.
  if (!queue_.TrySend(std::move(r))) dropped_.fetch_add(1, std::memory_order_relaxed);
}

void FileWriter::Reopen() {
  // Waits for room: the reopen must not be lost, and the caller is never the packet thread.
  (void)queue_.Send(std::nullopt);
}

// The order matters: closing the queue lets Loop finish, and the join must come before fclose
// because the thread still writes to file_. When the destructor calls this after an explicit
// Close, the thread is not joinable and file_ is null, so neither step is repeated.
void FileWriter::Close() {
  queue_.Close();
  if (thread_.joinable()) thread_.join();
  if (file_ != nullptr && file_ != stdout) std::fclose(file_);
  file_ = nullptr;
}

void FileWriter::Loop() {
  std::vector<std::optional<CallRecord>> batch;
  std::string lines;
  uint64_t count = 0;
  while (queue_.ReceiveBatch(batch, kBatch)) {
    for (const auto& item : batch) {
      if (item) {
        lines += ToJSON(*item);
        ++count;
        continue;
      }
      // Records queued ahead of the request go to the old file: for A, reopen, B, A is written
      // before the switch and B after it.
      WriteLines(lines, count);
      DoReopen();
    }
    batch.clear();
    // Whole lines reach the file once per batch, so readers never wait on a buffer.
    WriteLines(lines, count);
  }
}

void FileWriter::WriteLines(std::string& lines, uint64_t& count) {
  if (count == 0) return;
  const bool ok =
      std::fwrite(lines.data(), 1, lines.size(), file_) == lines.size() && std::fflush(file_) == 0;
  if (ok) {
    failing_ = false;
  } else {
    dropped_.fetch_add(count, std::memory_order_relaxed);
    // Only the first failure of a run is logged, so a full disk does not flood the log; a success
    // or a reopen ends the run.
    if (!failing_) {
      base::log::Warn("write call records failed", {{"path", path_}, {"err", ErrnoText()}});
    }
    failing_ = true;
    std::clearerr(file_);
  }
  lines.clear();
  count = 0;
}

void FileWriter::DoReopen() {
  if (path_ == kStdout) return;
  // Opens the new file before closing the old one, so file_ stays usable when the open fails.
  auto f = OpenPath(path_);
  if (!f) {
    base::log::Error("reopen call records file failed", {{"err", f.error()}});
    return;
  }
  std::fclose(file_);
  file_ = *f;
  failing_ = false;
}

}  // namespace tavrel::callrecords
