#pragma once
// A sequence of large records (a file's import items) that grows at its end
// and is read by index or iterator, like a deque, but keeps its records in
// blocks of many. A growing vector would copy every record already held each
// time it grows and need twice the memory at its peak; a std::deque keeps a
// record of over 512 bytes alone in its block, which costs a heap allocation
// per record (for a catalogue file, per row: the largest single cost of its
// parse). Past the first 256 KiB the blocks are 2 MiB each, which the kernel
// may back with huge pages: tens of thousands of rows then cost a handful of
// page faults instead of one per 4 KiB (heap pages freed by an earlier import
// are back with the kernel as often as not), and a few freed large blocks are
// kept for the next list, which then pays none. A small file stays in small
// blocks.
//
// References to records stay valid while the list grows. Not thread-safe.

#include <algorithm>
#include <compare>
#include <cstddef>
#include <iterator>
#include <memory>
#include <new>
#include <utility>
#include <vector>

namespace cv::importparse {

// Memory for the large blocks: 2 MiB, aligned to 2 MiB, offered to the kernel
// for huge pages. Throws std::bad_alloc as operator new does. Freed blocks
// are kept, a few, for the next list (keptLargeBlocks says how many are).
inline constexpr size_t kLargeBlockBytes = size_t{2} << 20;
void* allocateLargeBlock();
void freeLargeBlock(void* block) noexcept;
size_t keptLargeBlocks();

template <typename T>
class BlockList {
  static_assert(alignof(T) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__);

 public:
  // Records per small block, and per large block.
  static constexpr size_t kSmallBlock = 32;
  static constexpr size_t kLargeBlock = std::max(kLargeBlockBytes / sizeof(T), kSmallBlock);
  // The records held in small blocks before the first large one: some
  // 256 KiB of them, at least one small block.
  static constexpr size_t kSmallRecords =
      std::max<size_t>(((size_t{256} << 10) / sizeof(T) + kSmallBlock - 1) / kSmallBlock, 1) * kSmallBlock;

  template <bool Const>
  class Iter {
   public:
    using iterator_category = std::random_access_iterator_tag;
    using iterator_concept = std::random_access_iterator_tag;
    using value_type = T;
    using difference_type = std::ptrdiff_t;
    using pointer = std::conditional_t<Const, const T*, T*>;
    using reference = std::conditional_t<Const, const T&, T&>;
    using List = std::conditional_t<Const, const BlockList, BlockList>;

    Iter() = default;
    Iter(List* list, size_t i) : list_(list), i_(i) {}
    // A mutable iterator converts to a constant one.
    template <bool C = Const, typename = std::enable_if_t<C>>
    Iter(const Iter<false>& other) : list_(other.list_), i_(other.i_) {}

    reference operator*() const { return (*list_)[i_]; }
    pointer operator->() const { return &(*list_)[i_]; }
    reference operator[](difference_type n) const { return (*list_)[i_ + static_cast<size_t>(n)]; }
    Iter& operator++() {
      ++i_;
      return *this;
    }
    Iter operator++(int) { return Iter(list_, i_++); }
    Iter& operator--() {
      --i_;
      return *this;
    }
    Iter operator--(int) { return Iter(list_, i_--); }
    Iter& operator+=(difference_type n) {
      i_ += static_cast<size_t>(n);
      return *this;
    }
    Iter& operator-=(difference_type n) {
      i_ -= static_cast<size_t>(n);
      return *this;
    }
    friend Iter operator+(Iter it, difference_type n) { return it += n; }
    friend Iter operator+(difference_type n, Iter it) { return it += n; }
    friend Iter operator-(Iter it, difference_type n) { return it -= n; }
    friend difference_type operator-(const Iter& a, const Iter& b) {
      return static_cast<difference_type>(a.i_) - static_cast<difference_type>(b.i_);
    }
    friend bool operator==(const Iter& a, const Iter& b) { return a.i_ == b.i_; }
    friend auto operator<=>(const Iter& a, const Iter& b) { return a.i_ <=> b.i_; }

   private:
    friend class Iter<true>;
    List* list_ = nullptr;
    size_t i_ = 0;
  };
  using iterator = Iter<false>;
  using const_iterator = Iter<true>;
  using value_type = T;
  using size_type = size_t;
  using reference = T&;
  using const_reference = const T&;

  BlockList() = default;
  BlockList(BlockList&& other) noexcept
      : blocks_(std::move(other.blocks_)),
        size_(std::exchange(other.size_, 0)),
        capacity_(std::exchange(other.capacity_, 0)) {
    other.blocks_.clear();
  }
  BlockList& operator=(BlockList&& other) noexcept {
    if (this != &other) {
      clear();
      blocks_ = std::move(other.blocks_);
      other.blocks_.clear();
      size_ = std::exchange(other.size_, 0);
      capacity_ = std::exchange(other.capacity_, 0);
    }
    return *this;
  }
  BlockList(const BlockList& other) {
    for (const T& item : other) emplace_back(item);
  }
  BlockList& operator=(const BlockList& other) {
    if (this != &other) {
      BlockList copy(other);
      *this = std::move(copy);
    }
    return *this;
  }
  ~BlockList() { clear(); }

  template <typename... Args>
  T& emplace_back(Args&&... args) {
    if (size_ == capacity_) grow();
    T* item = ::new (address(size_)) T(std::forward<Args>(args)...);
    ++size_;
    // The next record's memory is asked for now, to be written: a parse
    // fills one record per row, and a row's work is time enough for those
    // lines to arrive, where writing into lines not yet there would stall.
    if (size_ < capacity_) {
      const auto* next = static_cast<const char*>(address(size_));
      for (size_t at = 0; at < sizeof(T); at += 64) __builtin_prefetch(next + at, 1, 3);
    }
    return *item;
  }
  void push_back(const T& item) { emplace_back(item); }
  void push_back(T&& item) { emplace_back(std::move(item)); }

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  T& operator[](size_t i) { return *slot(i); }
  const T& operator[](size_t i) const { return *slot(i); }
  T& front() { return *slot(0); }
  const T& front() const { return *slot(0); }
  T& back() { return *slot(size_ - 1); }
  const T& back() const { return *slot(size_ - 1); }

  iterator begin() { return iterator(this, 0); }
  iterator end() { return iterator(this, size_); }
  const_iterator begin() const { return const_iterator(this, 0); }
  const_iterator end() const { return const_iterator(this, size_); }
  const_iterator cbegin() const { return begin(); }
  const_iterator cend() const { return end(); }

  void clear() {
    for (size_t i = 0; i < size_; ++i) slot(i)->~T();
    for (size_t b = 0; b < blocks_.size(); ++b) {
      if (b < kSmallBlocks) {
        ::operator delete(blocks_[b]);
      } else {
        freeLargeBlock(blocks_[b]);
      }
    }
    blocks_.clear();
    size_ = capacity_ = 0;
  }

 private:
  static constexpr size_t kSmallBlocks = kSmallRecords / kSmallBlock;

  void grow() {
    blocks_.reserve(blocks_.size() + 1);
    if (capacity_ < kSmallRecords) {
      blocks_.push_back(static_cast<std::byte*>(::operator new(kSmallBlock * sizeof(T))));
      capacity_ += kSmallBlock;
    } else {
      blocks_.push_back(static_cast<std::byte*>(allocateLargeBlock()));
      capacity_ += kLargeBlock;
    }
  }
  void* address(size_t i) const {
    if (i < kSmallRecords) return blocks_[i / kSmallBlock] + (i % kSmallBlock) * sizeof(T);
    size_t j = i - kSmallRecords;
    return blocks_[kSmallBlocks + j / kLargeBlock] + (j % kLargeBlock) * sizeof(T);
  }
  T* slot(size_t i) const { return std::launder(static_cast<T*>(address(i))); }

  std::vector<std::byte*> blocks_;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

}  // namespace cv::importparse
