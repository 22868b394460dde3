#pragma once
// What the store and sign-in layers need of an HTTP request: typed
// per-request values, at most one per type, set by middleware and read by the
// handlers after it. The HTTP layer's request offers exactly this; tests use a
// small stand-in.
//
//   req.SetValue(T{...});               // replaces the value of the same type
//   const T* v = req.Value<T>();        // nullptr when none was set

#include <concepts>

namespace cv::identity {

namespace detail {
struct requestValueProbe {};
}  // namespace detail

template <class R>
concept RequestValues = requires(R& r, const R& cr) {
  r.SetValue(detail::requestValueProbe{});
  { cr.template Value<detail::requestValueProbe>() } -> std::same_as<const detail::requestValueProbe*>;
};

}  // namespace cv::identity
