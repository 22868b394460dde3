/*
 * Wraps a test's callable in a listener object and installs it through UseStoreLeaving or
 * UseCredentialWatch, so the test sees those two events without writing a class of its own.
 */
#pragma once
// The enrolment's listeners as a test's own functions.

#include <functional>
#include <memory>
#include <string_view>

#include "internal/cloud/enrol/enrol.h"

namespace cv::enroll::testing {

struct FakeStoreLeaving final : StoreLeaving {
  // f must hold a target: StoreLeft calls it unchecked, and an empty std::function throws
  // std::bad_function_call.
  explicit FakeStoreLeaving(std::function<void(std::string_view)> f) : left(std::move(f)) {}
  std::function<void(std::string_view)> left;
  void StoreLeft(std::string_view old_store) const override { left(old_store); }
};
struct FakeCredentialWatch final : CredentialWatch {
  explicit FakeCredentialWatch(std::function<void()> f) : changed(std::move(f)) {}
  std::function<void()> changed;
  void CredentialChanged() const override { changed(); }
};

inline void OnStoreLeft(std::function<void(std::string_view)> f) {
  UseStoreLeaving(std::make_shared<FakeStoreLeaving>(std::move(f)));
}
inline void OnCredentialChanged(std::function<void()> f) {
  UseCredentialWatch(std::make_shared<FakeCredentialWatch>(std::move(f)));
}

}  // namespace cv::enroll::testing
