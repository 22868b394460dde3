#pragma once
// Rendered bytes kept by what they were made of, so that a page nothing has
// changed under is answered without executing its templates again. An entry
// is found by its key (the template, the locale and the exact data the
// template was given) and holds, besides the bytes, the stamp of everything
// global the render read without a call (the template sets, the texts, the
// published display values) and every call the render made to a template
// function with its arguments and result. An entry is served only while the
// stamp is the same and each of those calls, made again, gives the same
// result: a render that asked for a setting or the time is made again when
// the answer moved. The asset versions are the one table a stamp stands for
// in place of its calls: a render's calls of the asset-version function are
// made again only when the versions' stamp moved (once a second of the
// coarse clock at most, or when a version or the data folder moved), and the
// entry is drawn again when one answers otherwise. The table is bounded in
// entries and bytes, dropping the least recently served first. Safe from any
// thread.

#include <atomic>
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

#include "internal/render/shell.h"
#include "platform/template/template.h"

namespace cv::render {

// The global inputs of a render that no call of its shows: equal stamps mean
// none of them moved.
struct KeptStamp {
  uint64_t templates = 0;      // the template sets' generation
  uint64_t texts = 0;          // l10n::TranslationsStamp
  uint64_t display = 0;        // DisplayValuesStamp
  AssetVersionsStamp assets;   // assetVersionsStamp, for the stamped calls
  bool operator==(const KeptStamp&) const = default;
};

class KeptRenders {
 public:
  static constexpr size_t kMaxEntries = 256;
  static constexpr size_t kMaxBytes = 4 << 20;

  KeptRenders(size_t max_entries = kMaxEntries, size_t max_bytes = kMaxBytes);

  // The key of a render of the template at path in locale with data, a
  // table of the named values in the order given; nothing when a value holds
  // what cannot be compared by value (records, functions).
  struct Named {
    std::string_view name;
    const tmpl::Value* value;
  };
  static std::optional<std::string> Key(std::string_view path, std::string_view locale, std::span<const Named> data);
  // The same written into key (what it held goes; its room is reused, so a
  // caller keeping one buffer builds keys without allocating); false when
  // there is none.
  static bool KeyInto(std::string& key, std::string_view path, std::string_view locale, std::span<const Named> data);

  // The bytes kept under key, when their render's stamp is stamp but for the
  // asset versions', every call their render made still gives what it gave,
  // and, when the asset versions' stamp moved, every stamped call as well
  // (the entry then stands for stamp); else nothing (and a stale entry goes).
  std::shared_ptr<const std::string> Find(std::string_view key, const KeptStamp& stamp);
  // The same, held for the calling thread without a count of its own: valid
  // until the thread next asks any table, for an answer written at once.
  const std::string* FindHere(std::string_view key, const KeptStamp& stamp);

  // Keeps bytes under key, unless the render's calls cannot be asked again
  // (log opaque, or a result that is not a plain value) or the bytes alone
  // pass the bound. Calls of a function in stamped (the asset-version
  // function of the render's table) are the stamped calls.
  void Keep(std::string key, const KeptStamp& stamp, std::string bytes, tmpl::CallLog log,
            std::span<const tmpl::Func> stamped = {});

  size_t size() const;
  size_t bytes() const;
  void Clear();

 private:
  struct Entry {
    KeptStamp stamp;
    std::string bytes;
    std::vector<tmpl::CallLog::Call> calls;    // made again for every answer
    std::vector<tmpl::CallLog::Call> stamped;  // made again when stamp.assets moved
  };
  using Order = std::list<std::string>;  // keys, the most recently served first
  struct Slot {
    std::shared_ptr<const Entry> entry;
    Order::iterator at;
  };
  struct KeyHash {
    using is_transparent = void;
    size_t operator()(std::string_view k) const { return std::hash<std::string_view>{}(k); }
  };
  using Slots = std::unordered_map<std::string, Slot, KeyHash, std::equal_to<>>;

  static bool StillSame(std::span<const tmpl::CallLog::Call> calls);
  // Makes entry (an Entry) the thread's memo of this table, found by key.
  const std::string* Remember(uint64_t keeps, std::string_view key, std::shared_ptr<const void> entry);
  void DropLocked(Slots::iterator it);
  // entry's bytes, kept alive by entry.
  static std::shared_ptr<const std::string> BytesOf(std::shared_ptr<const Entry> entry) {
    const std::string* bytes = &entry->bytes;
    return std::shared_ptr<const std::string>(std::move(entry), bytes);
  }

  const size_t max_entries_, max_bytes_;
  // Tell this table from every other, and its entries from those before the
  // last Keep or Clear: a thread's memo of the entry it served last (Find)
  // holds both.
  const uint64_t id_;
  std::atomic<uint64_t> keeps_{0};
  mutable std::mutex mu_;
  Slots slots_;
  Order order_;
  size_t bytes_ = 0;
};

}  // namespace cv::render
