#pragma once
// Rendered grid and category-popup fragments kept in memory: a small
// least-recently-used cache of whole 200 answers, keyed by what a fragment
// depends on (kind, parameter, locale, currency, translations, rights,
// browsing mode) and stamped with the catalogue's two change counters, so
// that any catalogue write makes every entry stale at once. Entries also end
// after a maximum age and at the next scheduled price change; the cache keeps
// to a byte and entry budget and empties itself when the machine runs low on
// memory. One lock guards each call; stored bodies are shared, never written.
//
// Only "Content-Type" and "X-CV-Sell-Version" of an answer are kept: a
// replayed answer must never hand one user's cookie to another.

#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/base/time.h"
#include "internal/tilegrid/button_store.h"
#include "platform/http/header.h"
#include "platform/http/response.h"

namespace cv::tilegrid {

struct sellScreenCacheOptions {
  std::function<Time()> now;
  // (bytes, found); absent means never low.
  std::function<std::optional<uint64_t>()> memAvailable;
  int64_t budgetBytes = 4 << 20;
  int maxEntries = 64;
  std::chrono::nanoseconds maxAge = std::chrono::seconds(300);
  uint64_t memFloorBytes = uint64_t{64} << 20;
  std::chrono::nanoseconds memCheckEvery = std::chrono::seconds(5);
};

struct CachedResponse {
  int Status = 0;
  http::Header Header;
  std::shared_ptr<const std::string> Body;
};

class SellScreenCache {
 public:
  explicit SellScreenCache(sellScreenCacheOptions opts);

  std::optional<CachedResponse> Get(const std::string& key, const SellScreenVersion& version);
  // boundary: the next price change, or the zero time for none.
  bool Put(const std::string& key, const SellScreenVersion& version, Time boundary, int status,
           const http::Header& header, std::shared_ptr<const std::string> body);

  size_t EntriesForTest();

 private:
  struct entry {
    std::string key;
    SellScreenVersion version;
    CachedResponse resp;
    Time expiresAt;
    int64_t size = 0;
  };
  bool memLowLocked(Time now);

  sellScreenCacheOptions opts_;
  std::mutex mu_;
  std::list<entry> lru_;  // most recently used first
  std::unordered_map<std::string, std::list<entry>::iterator> items_;
  int64_t used_ = 0;
  Time memCheckedAt_{};
  bool memLow_ = false;
};

// The cache of the till, with the system clock and the memory probe.
sellScreenCacheOptions DefaultSellScreenCacheOptions();

// The seven key parts, quoted and each followed by "|".
std::string sellScreenKeyText(const std::vector<std::string>& parts);

// MemAvailable of a meminfo file, in bytes; nothing when unreadable.
std::optional<uint64_t> readMemAvailable(const std::string& path = "/proc/meminfo");

// An in-memory response for a render that may be stored.
class bufferedResponse final : public http::ResponseWriter {
 public:
  http::Header& header() override { return header_; }
  void WriteHeader(int status) override {
    if (status_ == 0) status_ = status;
  }
  Status Write(std::string_view data) override {
    if (status_ == 0) status_ = 200;
    body_.append(data);
    return Ok();
  }
  Status Flush() override { return Ok(); }
  Status WriteFile(int fd, int64_t offset, int64_t count) override;
  Result<std::unique_ptr<http::Conn>> Hijack() override;
  int status() const override { return status_; }

  // The answer as stored: 200 when nothing set a status, and a content type
  // sniffed from the body when none was set.
  CachedResponse Finish();

 private:
  http::Header header_;
  int status_ = 0;
  std::string body_;
};

// Copies the stored headers over the writer's (same names replaced), then the
// status and the body.
void writeCachedResponse(http::ResponseWriter& w, const CachedResponse& resp);

}  // namespace cv::tilegrid
