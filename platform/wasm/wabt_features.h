#pragma once
// The feature set both engines accept: the WebAssembly 2.0 core (multi-value,
// bulk memory, reference types, sign extension, saturating conversions)
// without SIMD. Included only by platform/wasm's own C++17 files.

#include <wabt/feature.h>

namespace cv::wasm::internal {

inline wabt::Features SupportedFeatures() {
  wabt::Features f;
  f.disable_simd();
  f.disable_threads();
  f.disable_exceptions();
  f.disable_tail_call();
  f.disable_memory64();
  f.disable_multi_memory();
  f.disable_function_references();
  f.disable_gc();
  f.disable_relaxed_simd();
  f.disable_extended_const();
  f.disable_annotations();
  f.disable_code_metadata();
  return f;
}

}  // namespace cv::wasm::internal
