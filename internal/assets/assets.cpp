#include "internal/assets/assets.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>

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

void ReleaseResident() {
  if (internal::kEntryCount == 0) return;
  // The files sit side by side in one read-only section of the program's
  // file; the pages wholly inside it are given back, so nothing else the
  // program maps is touched.
  auto lo = reinterpret_cast<uintptr_t>(Begin()->begin), hi = lo;
  for (const internal::Entry* e = Begin(); e != End(); ++e) {
    lo = std::min(lo, reinterpret_cast<uintptr_t>(e->begin));
    hi = std::max(hi, reinterpret_cast<uintptr_t>(e->end));
  }
  const auto page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  lo = (lo + page - 1) / page * page;
  hi = hi / page * page;
  // A read-only mapping of the program's file: its pages are never written,
  // so dropping them loses nothing and a later read faults them back in.
  // Failing is harmless: the pages merely stay resident.
  if (hi > lo) ::madvise(reinterpret_cast<void*>(lo), hi - lo, MADV_DONTNEED);
}

}  // namespace cv::assets
