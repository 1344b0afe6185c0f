#include "base/shared_text.h"

#include <cstring>
#include <new>
#include <stdexcept>

namespace tavrel::base {

SharedText::SharedText(std::string_view text) {
  if (text.empty()) return;
  if (text.size() > UINT32_MAX) throw std::length_error("SharedText too long");
  void* mem = ::operator new(sizeof(Block) + text.size());
  block_ = new (mem) Block{1, static_cast<uint32_t>(text.size())};
  std::memcpy(static_cast<char*>(mem) + sizeof(Block), text.data(), text.size());
}

void SharedText::Unref() {
  if (block_ == nullptr) return;
  // acq_rel: the last owner must see every other owner's reads done before it frees the block.
  if (block_->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  block_->~Block();
  ::operator delete(static_cast<void*>(block_));
}

}  // namespace tavrel::base
