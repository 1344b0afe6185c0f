/*
 * Adapts the tcpstream assembler to the pipeline's TCPAssembler interface, passing every call
 * straight through. The factory builds a separate assembler around each queue it is handed, and
 * since streams may write to that queue until FlushAll returns, the queue has to stay alive that
 * long.
 */
#include "pipeline/stream_assembler.h"

#include "tcpstream/assembler.h"

namespace tavrel::pipeline {
namespace {

class StreamAssembler : public TCPAssembler {
 public:
  explicit StreamAssembler(TCPQueue& out) : a_(tcpstream::NewAssembler(out)) {}
  void Assemble(const tcpstream::Endpoint& src, const tcpstream::Endpoint& dst,
                const packet::TCP& tcp, int64_t capture_ns) override {
    a_->Assemble(src, dst, tcp, capture_ns);
  }
  void FlushOlderThan(base::TimePoint cutoff) override { a_->FlushOlderThan(cutoff); }
  // tcpstream delivers synchronously: once FlushAll returns no stream writes to the queue.
  void FlushAll() override { a_->FlushAll(); }

 private:
  std::unique_ptr<tcpstream::Assembler> a_;
};

}  // namespace

AssemblerFactory StreamAssemblers() {
  return [](TCPQueue& out) { return std::make_unique<StreamAssembler>(out); };
}

}  // namespace tavrel::pipeline
