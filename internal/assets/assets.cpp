#include "internal/assets/assets.h"

#include <algorithm>

#include "internal/assets/table.h"

namespace cv::assets {

namespace {

const internal::Entry* Begin() { return internal::kEntries; }
const internal::Entry* End() { return internal::kEntries + internal::kEntryCount; }

File ToFile(const internal::Entry& e) {
  return File{e.path, std::string_view(e.begin, static_cast<size_t>(e.end - e.begin))};
}

}  // namespace

std::optional<std::string_view> Read(std::string_view path) {
  auto it = std::lower_bound(Begin(), End(), path,
                             [](const internal::Entry& e, std::string_view p) { return std::string_view(e.path) < p; });
  if (it == End() || std::string_view(it->path) != path) return std::nullopt;
  return ToFile(*it).data;
}

std::vector<File> List(std::string_view prefix) {
  std::vector<File> out;
  auto it = std::lower_bound(Begin(), End(), prefix,
                             [](const internal::Entry& e, std::string_view p) { return std::string_view(e.path) < p; });
  for (; it != End() && std::string_view(it->path).substr(0, prefix.size()) == prefix; ++it) {
    out.push_back(ToFile(*it));
  }
  return out;
}

}  // namespace cv::assets
