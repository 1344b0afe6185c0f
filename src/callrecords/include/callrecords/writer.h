// FileWriter: a Sink that appends call records, one JSON line each, to a file or to standard
// output, on a writer thread of its own.
//
// Write never waits: it puts the record in a bounded queue, and when the queue is full (the disk
// is slower than calls end) the record is dropped and counted. A record that cannot be written
// (a full disk) is dropped and counted too, and logged at WARN once per run of failures. Reopen
// asks the writer thread to close the file and open the same path again after the records
// queued before it, so that a log rotation that renamed the file gets a new one; when the path
// cannot be opened again the writer keeps the old file. Close, or the destructor, writes what is
// queued and ends the thread.
//
// Thread-safety: Write, Reopen and Dropped may be called from any thread; Close once, from the
// owner, after the last Write.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "base/channel.h"
#include "base/error.h"
#include "callrecords/record.h"

namespace tavrel::callrecords {

// The path that names standard output.
inline constexpr std::string_view kStdout = "-";
// Records that may wait for the writer thread.
inline constexpr size_t kDefaultQueueCapacity = 8192;

class FileWriter final : public Sink {
 public:
  // Opens path for appending (creating it), or takes standard output for "-", and starts the
  // writer thread. Error: "open call records file %q: <cause>".
  static base::Result<std::unique_ptr<FileWriter>> Open(const std::string& path,
                                                        size_t capacity = kDefaultQueueCapacity);
  ~FileWriter() override;
  FileWriter(const FileWriter&) = delete;
  FileWriter& operator=(const FileWriter&) = delete;

  void Write(CallRecord r) override;
  void Reopen();
  // Records dropped so far: the queue was full, the writer was closed or the write failed.
  uint64_t Dropped() const { return dropped_.load(std::memory_order_relaxed); }
  void Close();

 private:
  FileWriter(std::string path, std::FILE* f, size_t capacity);
  void Loop();
  // Writes and flushes count records' lines, then empties both; a failure drops them.
  void WriteLines(std::string& lines, uint64_t& count);
  void DoReopen();

  const std::string path_;
  // An empty item asks for a reopen.
  base::Channel<std::optional<CallRecord>> queue_;
  std::atomic<uint64_t> dropped_{0};
  // Writer thread only, after construction.
  std::FILE* file_;
  bool failing_ = false;  // the last write failed
  std::thread thread_;
};

}  // namespace tavrel::callrecords
