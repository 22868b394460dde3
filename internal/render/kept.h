#pragma once
// Rendered bytes kept by what they were made of, so that a page nothing has
// changed under is answered without executing its templates again. An entry
// is found by its key (the template, the locale and the exact data the
// template was given) and holds, besides the bytes, the stamp of everything
// global the render read without a call (the template sets, the texts, the
// published display values) and every call the render made to a template
// function with its arguments and result. An entry is served only while the
// stamp is the same and each of those calls, made again, gives the same
// result: a render that asked for an asset's version, a setting or the time
// is made again when the answer moved. The table is bounded in entries and
// bytes, dropping the least recently served first. Safe from any thread.

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/template/template.h"

namespace cv::render {

// The global inputs of a render that no call of its shows: equal stamps mean
// none of them moved.
struct KeptStamp {
  uint64_t templates = 0;  // the template sets' generation
  uint64_t texts = 0;      // l10n::TranslationsStamp
  uint64_t display = 0;    // DisplayValuesStamp
  bool operator==(const KeptStamp&) const = default;
};

class KeptRenders {
 public:
  static constexpr size_t kMaxEntries = 256;
  static constexpr size_t kMaxBytes = 4 << 20;

  KeptRenders(size_t max_entries = kMaxEntries, size_t max_bytes = kMaxBytes)
      : max_entries_(max_entries), max_bytes_(max_bytes) {}

  // The key of a render of the template at path in locale with data, a
  // table of the named values in the order given; nothing when a value holds
  // what cannot be compared by value (records, functions).
  struct Named {
    std::string_view name;
    const tmpl::Value* value;
  };
  static std::optional<std::string> Key(std::string_view path, std::string_view locale, std::span<const Named> data);

  // The bytes kept under key, when they were kept at stamp and every call
  // their render made still gives what it gave; else nothing (and a stale
  // entry goes).
  std::shared_ptr<const std::string> Find(const std::string& key, const KeptStamp& stamp);

  // Keeps bytes under key, unless the render's calls cannot be asked again
  // (log opaque, or a result that is not a plain value) or the bytes alone
  // pass the bound.
  void Keep(std::string key, const KeptStamp& stamp, std::string bytes, tmpl::CallLog log);

  size_t size() const;
  size_t bytes() const;
  void Clear();

 private:
  struct Entry {
    KeptStamp stamp;
    std::string bytes;
    std::vector<tmpl::CallLog::Call> calls;
  };
  using Order = std::list<std::string>;  // keys, the most recently served first
  struct Slot {
    std::shared_ptr<const Entry> entry;
    Order::iterator at;
  };

  static bool StillSame(const Entry& e);
  void DropLocked(std::unordered_map<std::string, Slot>::iterator it);

  const size_t max_entries_, max_bytes_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, Slot> slots_;
  Order order_;
  size_t bytes_ = 0;
};

}  // namespace cv::render
