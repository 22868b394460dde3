#pragma once
// Test support: a request's typed per-request values, kept the way the HTTP
// layer's request keeps them (one value per type), for code that stores and
// reads values on a request without a server.

#include <map>
#include <memory>

namespace cv::dbtest {

class FakeRequest {
 public:
  template <class T>
  void SetValue(T v) {
    values_[&key<T>] = std::make_shared<T>(std::move(v));
  }
  template <class T>
  const T* Value() const {
    auto it = values_.find(&key<T>);
    return it == values_.end() ? nullptr : static_cast<const T*>(it->second.get());
  }

 private:
  template <class T>
  static constexpr char key = 0;
  std::map<const void*, std::shared_ptr<const void>> values_;
};

}  // namespace cv::dbtest
