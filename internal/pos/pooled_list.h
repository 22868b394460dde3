#pragma once
// Working lists a computation borrows and gives back, so that a price worked
// out on every basket change allocates little beyond its own input. Per
// thread, so no lock; a computation nested inside another simply takes
// another list.

#include <vector>

namespace cv::pos {

template <class T>
class PooledList {
 public:
  PooledList() {
    auto& pool = free();
    if (pool.empty()) {
      list_.reserve(16);
    } else {
      list_ = std::move(pool.back());
      pool.pop_back();
    }
  }
  ~PooledList() {
    list_.clear();
    auto& pool = free();
    if (pool.size() < 4) pool.push_back(std::move(list_));
  }
  PooledList(const PooledList&) = delete;
  PooledList& operator=(const PooledList&) = delete;

  std::vector<T>& operator*() { return list_; }
  std::vector<T>* operator->() { return &list_; }

 private:
  static std::vector<std::vector<T>>& free() {
    thread_local std::vector<std::vector<T>> pool;
    return pool;
  }
  std::vector<T> list_;
};

}  // namespace cv::pos
