#include "callrecords/writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/files.h"

namespace tavrel::callrecords {
namespace {

using testsupport::ReadFile;
using testsupport::TempDir;

CallRecord Numbered(int i, size_t id_size = 0) {
  CallRecord r;
  r.call_id = std::string("call-").append(std::to_string(i));
  if (id_size > r.call_id.size()) r.call_id.append(id_size - r.call_id.size(), 'x');
  r.outcome = "answered";
  r.state = "terminated";
  r.node_id = "n";
  return r;
}

std::vector<std::string> CallIDs(const std::string& text) {
  std::vector<std::string> ids;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    ids.push_back(nlohmann::json::parse(line)["call_id"].get<std::string>());
  }
  return ids;
}

TEST(FileWriterTest, AppendsOneLinePerRecordInOrder) {
  const std::string path = TempDir("callrecords") + "/calls.jsonl";
  testsupport::WriteFile(path, "{\"call_id\":\"before\"}\n");
  auto w = FileWriter::Open(path);
  ASSERT_TRUE(w) << w.error().Text();
  for (int i = 0; i < 3; ++i) (*w)->Write(Numbered(i));
  (*w)->Close();
  EXPECT_EQ(CallIDs(ReadFile(path)),
            (std::vector<std::string>{"before", "call-0", "call-1", "call-2"}));
  EXPECT_EQ((*w)->Dropped(), 0u);
}

TEST(FileWriterTest, UnopenablePathFails) {
  auto w = FileWriter::Open(TempDir("callrecords") + "/no/such/dir/calls.jsonl");
  ASSERT_FALSE(w);
  EXPECT_NE(w.error().Text().find("open call records file \""), std::string::npos)
      << w.error().Text();
}

// What logrotate does: rename the file, then ask for a reopen. Records written before the
// reopen stay in the renamed file, later ones go to a new file under the old name.
TEST(FileWriterTest, ReopenAfterRenameStartsANewFile) {
  const std::string dir = TempDir("callrecords");
  const std::string path = dir + "/calls.jsonl";
  auto w = FileWriter::Open(path);
  ASSERT_TRUE(w);
  (*w)->Write(Numbered(1));
  ASSERT_EQ(std::rename(path.c_str(), (dir + "/calls.jsonl.1").c_str()), 0);
  (*w)->Write(Numbered(2));
  (*w)->Reopen();
  (*w)->Write(Numbered(3));
  (*w)->Close();
  EXPECT_EQ(CallIDs(ReadFile(dir + "/calls.jsonl.1")),
            (std::vector<std::string>{"call-1", "call-2"}));
  EXPECT_EQ(CallIDs(ReadFile(path)), (std::vector<std::string>{"call-3"}));
}

TEST(FileWriterTest, FailedWritesAreDroppedAndCounted) {
  auto w = FileWriter::Open("/dev/full");
  ASSERT_TRUE(w);
  for (int i = 0; i < 5; ++i) (*w)->Write(Numbered(i));
  (*w)->Close();
  EXPECT_EQ((*w)->Dropped(), 5u);
}

// The writer is stuck on a pipe nobody reads: Write must still return at once, dropping what
// the queue cannot hold, and every record is either written or counted as dropped.
TEST(FileWriterTest, StuckWriterDropsInsteadOfBlocking) {
  const std::string fifo = TempDir("callrecords") + "/calls.fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // A reader must exist for the writer's open not to wait; it reads nothing until later.
  const int rd = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(rd, 0);
  constexpr size_t kCapacity = 4;
  auto w = FileWriter::Open(fifo, kCapacity);
  ASSERT_TRUE(w);
  // Records of 16 KiB: the pipe's 64 KiB, the writer's batch and the queue hold a handful.
  constexpr int kRecords = 1000;
  for (int i = 0; i < kRecords; ++i) (*w)->Write(Numbered(i, 16 << 10));
  EXPECT_GT((*w)->Dropped(), 0u);

  std::string got;
  std::thread drain([&] {
    fcntl(rd, F_SETFL, 0);  // blocking from now on, until the writer closes its end
    char buf[1 << 16];
    for (ssize_t n; (n = read(rd, buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
  });
  (*w)->Close();
  drain.join();
  close(rd);
  const auto written = CallIDs(got).size();
  EXPECT_GT(written, 0u);
  EXPECT_EQ(written + (*w)->Dropped(), static_cast<uint64_t>(kRecords));
}

}  // namespace
}  // namespace tavrel::callrecords
