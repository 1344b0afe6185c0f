/*
 * Runs a batch of operations in order against the Store interface and writes each outcome back
 * into its Op, going on to the next one even after a failure.
 */
#include "store/store.h"

namespace tavrel::store {

std::string_view OpName(Op::Kind k) {
  switch (k) {
    case Op::Kind::kClaimDialog:
      return "claim_dialog";
    case Op::Kind::kGetDialog:
      return "get_dialog";
    case Op::Kind::kSetDialog:
      return "set_dialog";
    case Op::Kind::kSetMediaCallID:
      return "set_media_call_id";
    case Op::Kind::kGetMediaAddrs:
      return "get_media_addrs";
    case Op::Kind::kPublish:
      return "publish";
  }
  return "unknown";
}

namespace {

// Splits a Result into a status and a value; on failure out keeps what it held before.
template <typename T>
base::Status Into(base::Result<T>&& r, T& out) {
  if (!r) return base::Fail(r.error());
  out = std::move(*r);
  return {};
}

}  // namespace

void Store::Execute(std::span<Op> ops) {
  for (Op& op : ops) {
    switch (op.kind) {
      case Op::Kind::kClaimDialog:
        op.status = Into(ClaimDialog(op.key, op.value, op.ttl), op.claimed);
        break;
      case Op::Kind::kGetDialog:
        op.status = Into(GetDialog(op.key), op.dialog);
        break;
      case Op::Kind::kSetDialog:
        // A set without a dialog is skipped and reported as success.
        op.status = op.dialog ? SetDialog(*op.dialog, op.ttl) : base::Status{};
        break;
      case Op::Kind::kSetMediaCallID:
        op.status = SetMediaCallID(op.key, op.value, op.ttl);
        break;
      case Op::Kind::kGetMediaAddrs:
        op.status = Into(GetMediaAddrsForCall(op.key), op.addrs);
        break;
      case Op::Kind::kPublish:
        // The default token can never be stopped, so a queued publish is not cancelled.
        op.status = Publish(std::stop_token{}, op.key, op.value);
        break;
    }
  }
}

}  // namespace tavrel::store
