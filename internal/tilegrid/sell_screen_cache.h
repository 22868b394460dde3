#pragma once
// Rendered grid and category-popup fragments kept in memory: a small
// least-recently-used cache of whole 200 answers, keyed by what a fragment
// depends on (kind, parameter, locale, currency, translations, rights,
// browsing mode) and stamped with the catalogue's two change counters, so
// that any catalogue write makes every entry stale at once. Entries also end
// after a maximum age and at the next scheduled price change; the cache keeps
// to a byte and entry budget and empties itself when the machine runs low on
// memory. One lock guards each call; stored bodies are shared, never written.
// A missing answer is rendered once: whoever asks for the same key and
// version while that render runs waits for it and is given its answer.
//
// Only "Content-Type" and "X-CV-Sell-Version" of an answer are kept: a
// replayed answer must never hand one user's cookie to another.

#include <chrono>
#include <condition_variable>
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

#include "internal/base/context.h"
#include "internal/base/error.h"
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

// A rendered answer, whether it may be stored (a render that fell back to
// less than the real grid may not), and the next price change it is valid
// until (the zero time for none; nothing when it could not be read, and then
// the answer is not stored either). Only 200 answers are stored.
struct FilledResponse {
  CachedResponse Resp;
  bool Storable = false;
  std::optional<Time> Boundary;
};

class SellScreenCache {
 public:
  explicit SellScreenCache(sellScreenCacheOptions opts);

  // The stored answer for key at version (Storable); else the answer of the
  // render already running for them, once it is done; else fill's, stored
  // when it may be. One render per key runs at a time. An answer that may not
  // be stored still goes to those who waited for it, and the next ask renders
  // again; but a render whose own request ended (ctx) meanwhile hands its
  // waiters nothing, and one of them renders instead. A waiter whose context
  // ends stops with the context's error; fill runs on the caller's thread and
  // may throw (its waiters then get an error).
  Result<FilledResponse> GetOrFill(const Context& ctx, const std::string& key, const SellScreenVersion& version,
                                   const std::function<FilledResponse()>& fill);

  std::optional<CachedResponse> Get(const std::string& key, const SellScreenVersion& version);

  // The next price change as last read at version, while it still lies ahead
  // (the zero time: none was ahead then, nor can be until the version moves):
  // the price rows are the version's, so a read now would give the same.
  // Nothing when it was read at another version, has come, or the clock is
  // before the read.
  std::optional<Time> KnownPriceBoundary(const SellScreenVersion& version);
  // Keeps boundary as read at version; call it once the read is done.
  void KeepPriceBoundary(const SellScreenVersion& version, Time boundary);
  // boundary: the next price change, or the zero time for none.
  bool Put(const std::string& key, const SellScreenVersion& version, Time boundary, int status,
           const http::Header& header, std::shared_ptr<const std::string> body);

  size_t EntriesForTest();
  // Callers waiting for the render of key.
  size_t WaitingForTest(const std::string& key);

 private:
  struct entry {
    std::string key;
    SellScreenVersion version;
    CachedResponse resp;
    Time expiresAt;
    int64_t size = 0;
  };
  // A render in progress, and its answer once it is done.
  struct flight {
    SellScreenVersion version;
    bool done = false;
    std::optional<FilledResponse> answer;  // none when fill threw
    bool abandoned = false;                // cut short with its own request
    size_t waiting = 0;
  };
  bool memLowLocked(Time now);
  std::optional<CachedResponse> getLocked(const std::string& key, const SellScreenVersion& version);

  sellScreenCacheOptions opts_;
  std::mutex mu_;
  std::list<entry> lru_;  // most recently used first
  std::unordered_map<std::string, std::list<entry>::iterator> items_;
  int64_t used_ = 0;
  Time memCheckedAt_{};
  bool memLow_ = false;
  std::unordered_map<std::string, std::shared_ptr<flight>> flights_;
  struct knownBoundary {
    SellScreenVersion version;
    Time read_at;
    Time boundary;
  };
  std::optional<knownBoundary> boundary_;
  std::condition_variable_any landed_;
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
  // Writes body, taken over rather than copied when nothing was written yet.
  void WriteOwned(std::string body) {
    if (status_ == 0) status_ = 200;
    if (body_.empty()) {
      body_ = std::move(body);
    } else {
      body_.append(body);
    }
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

// Draws a fragment into out; sell is the catalogue's version it is drawn
// at ("" when it is not kept). Answers whether the drawing may be kept (a
// render that fell back to less than the real fragment may not).
using VersionedRender = std::function<bool(http::ResponseWriter& out, const std::string& sell)>;

// The answer for key at the catalogue's version now: the one kept, else
// render's (drawn once for everyone asking meanwhile) kept until the next
// write or price change. Without a version to stamp it (no counters, or a
// failed read: logged) render writes straight to w, drawn afresh.
// version_header, when named, carries the version in the answer. Answers
// whether the answer was (or may have been) kept.
bool ServeAtVersion(http::ResponseWriter& w, const Context& ctx, SellScreenCache& cache, const ButtonStore& store,
                    const std::string& key, std::string_view version_header, const VersionedRender& render);

}  // namespace cv::tilegrid
