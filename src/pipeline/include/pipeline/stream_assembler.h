// The SIP-over-TCP stream reassembler of the tcpstream module behind the pipeline's
// TCPAssembler seam. Same thread rules as tcpstream::Assembler: one thread at a time.
#pragma once

#include "pipeline/tcp_assembler.h"

namespace tavrel::pipeline {

// Builds a tcpstream::Assembler with its default bounds over the pipeline's tcp_out.
AssemblerFactory StreamAssemblers();

}  // namespace tavrel::pipeline
