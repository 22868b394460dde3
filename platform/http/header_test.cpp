/*
 * Builds headers through Set, Add and Del in different orders and compares the resulting field
 * array, flattened to text, with the lines expected. A second test looks keys up in spellings
 * other than the stored one. Each table case gets a new Header, so no case depends on another.
 */
#include "platform/http/header.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace cv::http {
namespace {

// Keeps the stored order and key spelling, so one vector comparison checks sorting, canonical form
// and values together.
std::vector<std::string> lines(const Header& h) {
  std::vector<std::string> out;
  for (const auto& f : h.fields()) out.push_back(f.key + ": " + f.value);
  return out;
}

// Whatever order fields are set in, the header keeps them sorted by key, a
// key's values together in the order they were added, keys canonical.
TEST(Header, KeepsFieldsSortedWhateverTheOrderOfSetting) {
  struct Case {
    std::string name;
    std::function<void(Header&)> build;
    std::vector<std::string> want;
  } cases[] = {
      {"in key order",
       [](Header& h) {
         h.Set("Accept-Ranges", "bytes");
         h.Set("Content-Length", "10");
         h.Set("X-Content-Type-Options", "nosniff");
       },
       {"Accept-Ranges: bytes", "Content-Length: 10", "X-Content-Type-Options: nosniff"}},
      {"in reverse order, one landing in the middle",
       [](Header& h) {
         h.Set("X-Content-Type-Options", "nosniff");
         h.Set("Last-Modified", "then");
         h.Set("Accept-Ranges", "bytes");
         // Three fields are stored by now, and this key belongs at index 1: it is appended at
         // index 3 and swapped down twice.
         h.Set("Cache-Control", "no-cache");
       },
       {"Accept-Ranges: bytes", "Cache-Control: no-cache", "Last-Modified: then", "X-Content-Type-Options: nosniff"}},
      {"added values stay together and in order",
       [](Header& h) {
         h.Add("Vary", "A");
         h.Set("Content-Type", "text/plain");
         // Matches the stored "Vary" regardless of case and takes over that spelling, landing
         // right after "A".
         h.Add("vary", "B");
         h.Add("Accept-Ranges", "bytes");
         h.Add("Vary", "C");
       },
       {"Accept-Ranges: bytes", "Content-Type: text/plain", "Vary: A", "Vary: B", "Vary: C"}},
      {"set replaces every value, del removes the key",
       [](Header& h) {
         h.Add("Vary", "A");
         h.Add("Vary", "B");
         h.Set("content-type", "text/html");
         // The range found covers both values: the first is overwritten with "C", the second
         // erased.
         h.Set("VARY", "C");
         h.Set("Age", "1");
         h.Del("age");
       },
       {"Content-Type: text/html", "Vary: C"}},
  };
  for (const auto& c : cases) {
    Header h;
    c.build(h);
    EXPECT_EQ(lines(h), c.want) << c.name;
  }
}

TEST(Header, FindsValuesByAnyCase) {
  Header h;
  h.Set("X-Content-Type-Options", "nosniff");
  h.Add("Vary", "A");
  h.Add("Vary", "B");
  EXPECT_EQ(h.Get("x-content-type-options"), "nosniff");
  EXPECT_EQ(h.Values("VARY").size(), 2u);
  EXPECT_EQ(h.Values("Vary")[1], "B");
  EXPECT_FALSE(h.Has("Content-Type"));
}

}  // namespace
}  // namespace cv::http
