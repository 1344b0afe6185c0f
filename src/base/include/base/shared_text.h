// SharedText: an immutable text that copies share. One heap block holds a reference count, the
// length and the characters; a copy takes a reference instead of copying the text.
//
// A call's Call-ID is kept by several modules (the recorder, the store, the correlator), each
// under its own lock or thread; handing the same SharedText to each keeps one copy of the text
// per call. The count is atomic, so copies may be made and dropped on any thread; the text
// itself is never written after construction.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace tavrel::base {

class SharedText {
 public:
  // The empty text (no block).
  SharedText() = default;
  // Copies text into a block of its own. Implicit, as std::string's constructors are.
  SharedText(std::string_view text);  // NOLINT(google-explicit-constructor)
  SharedText(const std::string& text) : SharedText(std::string_view(text)) {}  // NOLINT
  SharedText(const char* text) : SharedText(std::string_view(text)) {}         // NOLINT

  SharedText(const SharedText& o) noexcept : block_(o.block_) { Ref(); }
  SharedText(SharedText&& o) noexcept : block_(std::exchange(o.block_, nullptr)) {}
  SharedText& operator=(const SharedText& o) noexcept {
    SharedText copy(o);
    std::swap(block_, copy.block_);
    return *this;
  }
  SharedText& operator=(SharedText&& o) noexcept {
    SharedText taken(std::move(o));
    std::swap(block_, taken.block_);
    return *this;
  }
  ~SharedText() { Unref(); }

  std::string_view View() const {
    if (block_ == nullptr) return {};
    return {reinterpret_cast<const char*>(block_ + 1), block_->size};
  }
  operator std::string_view() const { return View(); }  // NOLINT(google-explicit-constructor)
  bool empty() const { return View().empty(); }
  size_t size() const { return View().size(); }
  // Whether o shares this text's block (both empty counts too).
  bool SameBlock(const SharedText& o) const { return block_ == o.block_; }

  // Compare the texts; one overload per kind of text, so that none is ambiguous.
  friend bool operator==(const SharedText& a, const SharedText& b) { return a.View() == b.View(); }
  friend bool operator==(const SharedText& a, std::string_view b) { return a.View() == b; }
  friend bool operator==(const SharedText& a, const std::string& b) { return a.View() == b; }
  friend bool operator==(const SharedText& a, const char* b) { return a.View() == b; }

 private:
  // The head of a block; the characters follow it.
  struct Block {
    std::atomic<uint32_t> refs;
    uint32_t size;
  };

  void Ref() const {
    if (block_ != nullptr) block_->refs.fetch_add(1, std::memory_order_relaxed);
  }
  void Unref();

  Block* block_ = nullptr;
};

}  // namespace tavrel::base
