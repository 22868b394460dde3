#pragma once
// Test helpers of the off-site package: byte sources and sinks over strings,
// hex, and the published vectors.

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "internal/base/read_file.h"
#include "internal/offsite/bytes.h"

namespace cv::offsite::testing {

// Hands out the text in pieces of at most step bytes (a reader need not fill a buffer).
inline Source StringSource(std::string text, size_t step = 100000) {
  auto s = std::make_shared<std::string>(std::move(text));
  auto at = std::make_shared<size_t>(0);
  return [s, at, step](char* buf, size_t n) -> Result<size_t> {
    size_t k = std::min({n, step, s->size() - *at});
    std::memcpy(buf, s->data() + *at, k);
    *at += k;
    return k;
  };
}

inline Sink StringSink(std::string& out) {
  return [&out](std::string_view b) -> Status {
    out.append(b);
    return Ok();
  };
}

inline std::string Unhex(std::string_view h) {
  std::string out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) out += static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16));
  return out;
}

inline std::span<const unsigned char> U8(const std::string& s) {
  return {reinterpret_cast<const unsigned char*>(s.data()), s.size()};
}

inline std::string KeyOf(char c) { return std::string(32, c); }
inline std::string Str(std::span<const unsigned char> b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

inline BackupID IDFrom(std::string_view uuid_text) {
  std::string hex;
  for (char c : uuid_text) {
    if (c != '-') hex += c;
  }
  std::string raw = Unhex(hex);
  BackupID id{};
  std::memcpy(id.data(), raw.data(), std::min(raw.size(), id.size()));
  return id;
}

inline nlohmann::json Vectors() {
  const char* src = std::getenv("CV_SOURCE_DIR");
  auto text = ReadFile(std::string(src ? src : ".") + "/internal/offsite/testdata/vectors.json");
  if (!text) return nlohmann::json::array();
  return nlohmann::json::parse(*text);
}

// A plaintext that shows where every byte came from.
inline std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 7919) & 0xff);
  return s;
}

}  // namespace cv::offsite::testing
