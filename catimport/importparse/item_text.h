#pragma once
// The texts most rows of a catalogue file carry (name, SKU, barcode,
// category, …), held as views: the bytes live in a TextArena that the
// ParseResult owns, written one after another into large blocks. A parse of
// tens of thousands of rows then makes no heap allocation per text, frees its
// texts all at once, and each text costs 16 bytes in the item, not the 32 of a
// string.
//
// An ItemText is valid while the arena it points into lives (or forever, for
// a string literal): an item copied out of its result keeps pointing into
// that result's arena.

#include <cstddef>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace cv::importparse {

class ItemText {
 public:
  ItemText() = default;
  // A literal, or text whose storage outlives the item (an arena's).
  ItemText(const char* s) : ItemText(std::string_view(s)) {}  // NOLINT: used like a string
  ItemText(std::string_view s) : data_(s.data()), size_(s.size()) {}  // NOLINT
  // A temporary string would leave the view dangling: store it in the arena.
  ItemText(std::string&&) = delete;

  bool empty() const { return size_ == 0; }
  size_t size() const { return size_; }
  std::string_view view() const { return {data_, size_}; }
  std::string str() const { return std::string(view()); }
  operator std::string_view() const { return view(); }  // NOLINT: used like a string

  friend bool operator==(const ItemText& a, const ItemText& b) { return a.view() == b.view(); }
  friend bool operator==(const ItemText& a, std::string_view b) { return a.view() == b; }
  friend bool operator==(const ItemText& a, const char* b) { return a.view() == std::string_view(b); }
  friend std::ostream& operator<<(std::ostream& os, const ItemText& t) { return os << t.view(); }

 private:
  const char* data_ = nullptr;
  size_t size_ = 0;
};

// Storage for the texts of one parse. Texts once stored never move: moving
// the arena hands its blocks over as they are. The first few blocks come from
// the heap; a large file's texts go on into the 2 MiB blocks its items are
// kept in (allocateLargeBlock), for the reasons given there. Not thread-safe.
class TextArena {
 public:
  TextArena() = default;
  TextArena(TextArena&& o) noexcept
      : blocks_(std::move(o.blocks_)),
        large_(std::move(o.large_)),
        heap_blocks_(std::exchange(o.heap_blocks_, 0)),
        at_(std::exchange(o.at_, nullptr)),
        left_(std::exchange(o.left_, 0)) {
    o.large_.clear();
  }
  TextArena& operator=(TextArena&& o) noexcept {
    if (this != &o) {
      freeLarge();
      blocks_ = std::move(o.blocks_);
      large_ = std::move(o.large_);
      o.large_.clear();
      heap_blocks_ = std::exchange(o.heap_blocks_, 0);
      at_ = std::exchange(o.at_, nullptr);
      left_ = std::exchange(o.left_, 0);
    }
    return *this;
  }
  TextArena(const TextArena&) = delete;
  TextArena& operator=(const TextArena&) = delete;
  ~TextArena() { freeLarge(); }

  // A copy of s that lives as long as the arena; empty stays empty.
  ItemText Store(std::string_view s) {
    if (s.empty()) return {};
    char* p;
    if (s.size() <= left_) {
      p = at_;
      at_ += s.size();
      left_ -= s.size();
    } else {
      p = allocate(s.size());
    }
    s.copy(p, s.size());
    return std::string_view(p, s.size());
  }

 private:
  static constexpr size_t kBlockBytes = 64 * 1024;
  // The heap blocks before the large ones: 256 KiB of texts.
  static constexpr size_t kHeapBlocks = 4;
  // Room for need bytes past the current block.
  char* allocate(size_t need);
  void freeLarge() noexcept;

  std::vector<std::unique_ptr<char[]>> blocks_;  // heap blocks, and texts too long to share one
  std::vector<void*> large_;
  size_t heap_blocks_ = 0;
  char* at_ = nullptr;
  size_t left_ = 0;
};

}  // namespace cv::importparse
