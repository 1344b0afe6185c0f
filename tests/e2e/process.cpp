/*
 * Runs child programs with their standard streams on files, waits for them against a deadline, and
 * turns Prometheus text into samples that can be summed by label. RunProgram joins the first
 * steps: it makes a directory, runs a Process that writes there, and reads the files once the
 * Process is gone. A Process shares pid_ and status_ among its methods; WaitFor sets status_ when
 * it reaps the child, and Signal and the destructor test it so that a reaped pid is not signalled.
 * Text fetched with HTTPGet can go through ParseExposition to Sum.
 */
#include "e2e/process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include <httplib.h>

namespace tavrel::e2e {

namespace {

// Follows the shell's convention: the exit code itself, or 128 plus the signal, so a child ended
// by SIGKILL (9) reads 137.
int DecodeStatus(int st) {
  if (WIFEXITED(st)) return WEXITSTATUS(st);
  if (WIFSIGNALED(st)) return 128 + WTERMSIG(st);
  return -1;
}

}  // namespace

Process::Process(const std::vector<std::string>& argv, const std::string& stdout_path,
                 const std::string& stderr_path, const std::string& stdin_path) {
  // The pointers borrow argv's strings, and the list is built before fork so the child has only to
  // open, redirect and exec. execvp needs the closing null.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_ = fork();
  if (pid_ == 0) {
    const int in = open(stdin_path.c_str(), O_RDONLY);
    const int out = open(stdout_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = open(stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // The parent learns of a failed start only through WaitFor: 126 for a file that did not open,
    // 127 for a failed exec. _exit skips the exit handlers and buffered output inherited from the
    // parent.
    if (in < 0 || out < 0 || err < 0) _exit(126);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    execvp(args[0], args.data());
    _exit(127);
  }
}

Process::~Process() {
  // Kills a child not yet reaped and waits for it, so no zombie is left behind.
  if (pid_ > 0 && !status_) {
    kill(pid_, SIGKILL);
    int st = 0;
    waitpid(pid_, &st, 0);
  }
}

std::optional<int> Process::WaitFor(std::chrono::milliseconds timeout) {
  // A child can be reaped only once, so later calls return the stored status. After a timeout the
  // child keeps running and WaitFor may be called again.
  if (status_ || pid_ <= 0) return status_;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int st = 0;
    const pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      status_ = DecodeStatus(st);
      return status_;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void Process::Signal(int sig) {
  if (pid_ > 0 && !status_) kill(pid_, sig);
}

RunResult RunProgram(const std::vector<std::string>& argv, std::chrono::milliseconds timeout,
                     const std::string& stdin_path) {
  const std::string dir = TempDir();
  RunResult r;
  {
    Process p(argv, dir + "/out", dir + "/err", stdin_path);
    if (auto st = p.WaitFor(timeout)) r.status = *st;
  }
  r.out = ReadFile(dir + "/out");
  r.err = ReadFile(dir + "/err");
  return r;
}

bool OnPath(std::string_view name) {
  const char* path = getenv("PATH");
  if (!path) return false;
  std::stringstream ss(path);
  std::string dir;
  while (std::getline(ss, dir, ':')) {
    const std::string f = dir + "/" + std::string(name);
    if (access(f.c_str(), X_OK) == 0) return true;
  }
  return false;
}

int FreePort(int sock_type) {
  const int fd = socket(AF_INET, sock_type, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  // The port is left at 0, so the kernel picks one and getsockname reads it back. The socket is
  // closed before returning, so nothing reserves the port for the caller.
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(a);
  int port = -1;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  close(fd);
  return port;
}

bool UDPPortBound(int port) {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  const bool bound = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0;
  close(fd);
  return bound;
}

std::optional<std::string> HTTPGet(int port, const std::string& path) {
  httplib::Client c("127.0.0.1", port);
  c.set_connection_timeout(std::chrono::seconds(2));
  c.set_read_timeout(std::chrono::seconds(10));
  auto res = c.Get(path);
  if (!res || res->status != 200) return std::nullopt;
  return res->body;
}

bool Eventually(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // pred runs at least once, even with a zero timeout.
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << content;
}

std::string TempDir() {
  std::string tmpl = "/tmp/tavrel-e2e-XXXXXX";
  // mkdtemp fills in the X's in place; if it fails, the shared /tmp is returned.
  if (!mkdtemp(tmpl.data())) return "/tmp";
  return tmpl;
}

std::vector<Sample> ParseExposition(const std::string& text) {
  std::vector<Sample> out;
  std::stringstream ss(text);
  std::string line;
  while (std::getline(ss, line)) {
    if (line.empty() || line[0] == '#') continue;
    Sample s;
    size_t i = line.find_first_of("{ ");
    if (i == std::string::npos) continue;
    s.name = line.substr(0, i);
    if (line[i] == '{') {
      ++i;
      while (i < line.size() && line[i] != '}') {
        const size_t eq = line.find('=', i);
        if (eq == std::string::npos) break;
        std::string key = line.substr(i, eq - i);
        std::string val;
        // In m{a="x"} 3, eq + 2 lands on x; the loop stops at the closing quote, and i moves past
        // it to a comma or the brace.
        size_t j = eq + 2;  // past ="
        for (; j < line.size() && line[j] != '"'; ++j) {
          if (line[j] == '\\' && j + 1 < line.size()) {
            ++j;
            // \n becomes a newline; an escaped quote or backslash stands for itself.
            val += line[j] == 'n' ? '\n' : line[j];
          } else {
            val += line[j];
          }
        }
        s.labels[key] = val;
        i = j + 1;
        if (i < line.size() && line[i] == ',') ++i;
      }
      i = line.find(' ', i);
    }
    if (i == std::string::npos) continue;
    // strtod stops after the number, so a timestamp behind it is ignored.
    s.value = std::strtod(line.c_str() + i + 1, nullptr);
    out.push_back(std::move(s));
  }
  return out;
}

double Sum(const std::vector<Sample>& samples, const std::string& name,
           const std::map<std::string, std::string>& want) {
  double total = 0;
  for (const auto& s : samples) {
    if (s.name != name) continue;
    bool match = true;
    // Labels not named in want are ignored, so an empty want adds up all samples of the name.
    for (const auto& [k, v] : want) {
      auto it = s.labels.find(k);
      match = match && it != s.labels.end() && it->second == v;
    }
    if (match) total += s.value;
  }
  return total;
}

std::vector<std::string> LinesOf(const std::string& text, const std::vector<std::string>& names) {
  std::vector<std::string> out;
  std::stringstream ss(text);
  std::string line;
  while (std::getline(ss, line)) {
    if (line.empty() || line[0] == '#') continue;
    const std::string name = line.substr(0, line.find_first_of("{ "));
    // Names must match in full: asking for x does not select x_count.
    if (std::find(names.begin(), names.end(), name) != names.end()) out.push_back(line);
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace tavrel::e2e
