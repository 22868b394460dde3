/*
 * Keeps rendered answers in memory and replays them while their catalogue version and expiry still
 * hold. ServeAtVersion reads the version and calls GetOrFill, which returns a kept answer, waits
 * for a render in progress or runs the render itself. Entries live in a list ordered by use, with
 * a map of iterators into it and a running byte total; these three must change together under the
 * one mutex. That mutex is released while a render runs, and methods named Locked expect the
 * caller to hold it.
 */
#include "internal/tilegrid/sell_screen_cache.h"

#include <charconv>
#include <fstream>
#include <set>

#include "internal/base/text.h"
#include "internal/clock/clock.h"
#include "internal/logging/logger.h"

namespace cv::tilegrid {

namespace {

// The answer's headers a replay may carry; anything else (a cookie above all)
// belonged to the request that rendered it.
constexpr std::string_view kKeptHeaders[] = {"Content-Type", "X-CV-Sell-Version"};

http::Header keptHeaders(const http::Header& h) {
  http::Header out;
  for (std::string_view name : kKeptHeaders) {
    for (const auto& v : h.Values(name)) out.Add(name, v);
  }
  return out;
}

int64_t headerSize(const http::Header& h) {
  int64_t n = 0;
  for (const auto& f : h.fields()) n += static_cast<int64_t>(f.key.size() + f.value.size());
  return n;
}

}  // namespace

SellScreenCache::SellScreenCache(sellScreenCacheOptions opts) : opts_(std::move(opts)) {
  // A missing clock is filled in here, so the other methods can call it unchecked. A missing
  // memory probe stays empty and is tested for where it is used.
  if (!opts_.now) opts_.now = [] { return clock::Now(); };
}

std::optional<CachedResponse> SellScreenCache::Get(const std::string& key, const SellScreenVersion& version) {
  std::lock_guard lock(mu_);
  return getLocked(key, version);
}

std::optional<CachedResponse> SellScreenCache::getLocked(const std::string& key, const SellScreenVersion& version) {
  auto it = items_.find(key);
  if (it == items_.end()) return std::nullopt;
  auto e = it->second;
  // A stale or expired entry is dropped as soon as it is asked for. The end is exclusive: an entry
  // that expires exactly now is already gone. Its size is subtracted first, while the list node
  // still exists.
  if (e->version != version || !(opts_.now() < e->expiresAt)) {
    used_ -= e->size;
    lru_.erase(e);
    items_.erase(it);
    return std::nullopt;
  }
  // Splicing moves the node without invalidating iterators, so the one held in items_ stays good.
  lru_.splice(lru_.begin(), lru_, e);
  return e->resp;
}

bool SellScreenCache::memLowLocked(Time now) {
  if (!opts_.memAvailable) return false;
  // The last verdict is reused until memCheckEvery has passed, so a burst of Puts probes memory
  // once. The zero time means no probe has been made yet.
  if (memCheckedAt_ != Time{} && now - memCheckedAt_ < opts_.memCheckEvery) return memLow_;
  auto avail = opts_.memAvailable();
  memCheckedAt_ = now;
  // A probe that finds no figure counts as enough memory.
  memLow_ = avail && *avail < opts_.memFloorBytes;
  return memLow_;
}

bool SellScreenCache::Put(const std::string& key, const SellScreenVersion& version, Time boundary, int status,
                          const http::Header& header, std::shared_ptr<const std::string> body) {
  http::Header kept = keptHeaders(header);
  // An estimate with a flat 256 bytes for bookkeeping: a key of 100, a body of 10000 and headers
  // of 30 count as 10386.
  int64_t size = static_cast<int64_t>(key.size() + (body ? body->size() : 0)) + 256 + headerSize(kept);
  std::lock_guard lock(mu_);
  // An answer larger than the whole budget is refused up front; the eviction loop below would
  // otherwise empty the cache and still not make room.
  if (size > opts_.budgetBytes || opts_.maxEntries <= 0) return false;
  Time now = opts_.now();
  Time expires = now + opts_.maxAge;
  // The earlier end wins: with a maximum age of 300 seconds and a price change in 60, the entry
  // lasts 60. A change that has already come leaves no lifetime, and nothing is stored.
  if (boundary != Time{} && boundary < expires) expires = boundary;
  if (!(now < expires)) return false;
  if (memLowLocked(now)) {
    lru_.clear();
    items_.clear();
    used_ = 0;
    return false;
  }
  // The old entry for this key goes first, so its bytes are not counted twice and no list node is
  // left without a map entry.
  if (auto it = items_.find(key); it != items_.end()) {
    used_ -= it->second->size;
    lru_.erase(it->second);
    items_.erase(it);
  }
  while (!lru_.empty() && (used_ + size > opts_.budgetBytes || static_cast<int>(lru_.size()) >= opts_.maxEntries)) {
    used_ -= lru_.back().size;
    // The map entry is erased before the node, because the key is read from that node.
    items_.erase(lru_.back().key);
    lru_.pop_back();
  }
  lru_.push_front(entry{key, version, CachedResponse{status, std::move(kept), std::move(body)}, expires, size});
  items_[key] = lru_.begin();
  used_ += size;
  return true;
}

Result<FilledResponse> SellScreenCache::GetOrFill(const Context& ctx, const std::string& key,
                                                  const SellScreenVersion& version,
                                                  const std::function<FilledResponse()>& fill) {
  std::unique_lock lock(mu_);
  std::shared_ptr<flight> mine;
  while (!mine) {
    // Looked up afresh on each pass, as another render may have stored the answer during the wait.
    // A hit carries the zero time as its boundary, not the real one.
    if (auto hit = getLocked(key, version)) return FilledResponse{std::move(*hit), true, Time{}};
    auto it = flights_.find(key);
    if (it == flights_.end()) {
      mine = std::make_shared<flight>();
      mine->version = version;
      // Registered under the same lock as the look-up, so two callers cannot both start a render
      // for one key.
      flights_.emplace(key, mine);
      break;
    }
    // A shared copy, because the finishing render removes the flight from the map while waiters
    // still read it.
    std::shared_ptr<flight> f = it->second;
    ++f->waiting;
    bool landed = WaitUntil(ctx, landed_, lock, [&] { return f->done; });
    --f->waiting;
    if (!landed) return Fail(ctx.Err().value_or(ErrCanceled));
    // A render for another version says nothing about this one, nor one cut
    // short with its request: look again.
    if (f->version != version || f->abandoned) continue;
    if (!f->answer) return Fail(Error("sell screen cache: the render this request waited for failed"));
    return *f->answer;
  }
  // fill can be slow, and Put below locks mu_ itself; the mutex is not recursive, so holding it
  // here would deadlock.
  lock.unlock();

  // Whatever happens to the render, those waiting for it are let go.
  struct land {
    SellScreenCache& c;
    const std::string& key;
    std::shared_ptr<flight> f;
    ~land() {
      {
        // Runs on each way out, a throw from fill included. By then the answer or the abandoned
        // mark is already set, so a waiter that sees done finds the rest final; with neither set,
        // it reports a failed render.
        std::lock_guard l(c.mu_);
        f->done = true;
        c.flights_.erase(key);
      }
      c.landed_.notify_all();
    }
  } landing{*this, key, mine};
  FilledResponse got = fill();
  if (ctx.Done()) {
    // Its reads may have failed for that alone: the grid itself may be fine.
    std::lock_guard l(mu_);
    // The guard in this block is released before landing is destroyed, which is what lets landing
    // take the same mutex on return.
    mine->abandoned = true;
    return got;
  }
  if (got.Storable && got.Boundary && got.Resp.Status == 200) {
    // Not kept past the budget or while memory is low: the next request draws it again.
    (void)Put(key, version, *got.Boundary, got.Resp.Status, got.Resp.Header, got.Resp.Body);
  }
  {
    std::lock_guard l(mu_);
    // Set even when nothing was stored, so those waiting are served without a render each.
    mine->answer = got;
  }
  return got;
}

std::optional<Time> SellScreenCache::KnownPriceBoundary(const SellScreenVersion& version) {
  Time now = opts_.now();
  std::lock_guard lock(mu_);
  // A clock that has gone back behind the read could miss a change lying between the two, so the
  // kept value is not used.
  if (!boundary_ || boundary_->version != version || now < boundary_->read_at) return std::nullopt;
  // The zero time means no change is ahead and is returned as a value, distinct from nothing,
  // which tells the caller to read again.
  if (boundary_->boundary != Time{} && !(now < boundary_->boundary)) return std::nullopt;
  return boundary_->boundary;
}

void SellScreenCache::KeepPriceBoundary(const SellScreenVersion& version, Time boundary) {
  // Taken after the read: a change between the read's own clock and this one
  // would have been the boundary it gave.
  Time now = opts_.now();
  std::lock_guard lock(mu_);
  // There is one slot, so a boundary kept for another version is overwritten.
  boundary_ = knownBoundary{version, now, boundary};
}

size_t SellScreenCache::WaitingForTest(const std::string& key) {
  std::lock_guard lock(mu_);
  auto it = flights_.find(key);
  return it == flights_.end() ? 0 : it->second->waiting;
}

size_t SellScreenCache::EntriesForTest() {
  std::lock_guard lock(mu_);
  return lru_.size();
}

sellScreenCacheOptions DefaultSellScreenCacheOptions() {
  sellScreenCacheOptions o;
  o.now = [] { return clock::Now(); };
  o.memAvailable = [] { return readMemAvailable(); };
  return o;
}

std::string sellScreenKeyText(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) {
    // Quoting keeps separators inside a part from blurring the borders: "a|b" with "c" and "a"
    // with "b|c" give different keys.
    out += Quote(p);
    out += '|';
  }
  return out;
}

std::optional<uint64_t> readMemAvailable(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::string line;
  constexpr std::string_view kPrefix = "MemAvailable:";
  while (std::getline(in, line)) {
    if (line.size() > 64 * 1024) line.resize(64 * 1024);
    if (!line.starts_with(kPrefix)) continue;
    std::string_view rest = TrimSpace(std::string_view(line).substr(kPrefix.size()));
    // The number ends at the first blank, which leaves the unit out: "MemAvailable:   2048000 kB"
    // gives 2048000, returned as 2097152000 bytes.
    std::string_view field = rest.substr(0, rest.find_first_of(" \t"));
    uint64_t kib = 0;
    auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), kib);
    if (field.empty() || ec != std::errc() || end != field.data() + field.size()) return std::nullopt;
    // Checked before multiplying, as the unsigned product would silently wrap to a small figure.
    if (kib > UINT64_MAX / 1024) return std::nullopt;
    return kib * 1024;
  }
  return std::nullopt;
}

Status bufferedResponse::WriteFile(int, int64_t, int64_t) { return Fail(Error("buffered response: no files")); }

Result<std::unique_ptr<http::Conn>> bufferedResponse::Hijack() {
  return Fail(Error("buffered response: cannot hijack"));
}

CachedResponse bufferedResponse::Finish() {
  if (status_ == 0) status_ = 200;
  // The type is sniffed before the next line moves the body out. That move empties body_, so
  // Finish is meant to be called once.
  if (!header_.Has("Content-Type") && !body_.empty()) header_.Set("Content-Type", http::DetectContentType(body_));
  return CachedResponse{status_, header_, std::make_shared<const std::string>(std::move(body_))};
}

void writeCachedResponse(http::ResponseWriter& w, const CachedResponse& resp) {
  // Each name is handled once however often it repeats. The first value replaces what the writer
  // already had, and later ones are added beside it.
  std::set<std::string> names;
  for (const auto& f : resp.Header.fields()) names.insert(f.key);
  for (const auto& name : names) {
    bool first = true;
    for (const auto& v : resp.Header.Values(name)) {
      if (first) {
        w.header().Set(name, v);
        first = false;
      } else {
        w.header().Add(name, v);
      }
    }
  }
  w.WriteHeader(resp.Status);
  if (resp.Body && !resp.Body->empty()) w.Write(*resp.Body).Ignore("a client gone away is no failure of ours");
}

bool ServeAtVersion(http::ResponseWriter& w, const Context& ctx, SellScreenCache& cache, const ButtonStore& store,
                    const std::string& key, std::string_view version_header, const VersionedRender& render) {
  auto version = store.SellScreenVersion(ctx);
  // A failed version read costs only the caching: the fragment is drawn straight into w with an
  // empty version.
  if (!version) {
    logging::L().Warnf("ui: sell screen cache: read version failed, rendering uncached: {}", version.error());
    return render(w, "");
  }
  if (!*version) return render(w, "");
  std::string sell = std::to_string((*version)->Sell);
  if (!version_header.empty()) w.header().Set(version_header, sell);
  // Requests that find the fragment missing wait for one render of it,
  // rather than each read the catalogue at once.
  auto got = cache.GetOrFill(ctx, key, **version, [&] {
    FilledResponse out;
    // Every price row is read for it: the renders at one version (the
    // start's two above all) share one read.
    if (auto known = cache.KnownPriceBoundary(**version)) {
      out.Boundary = *known;
    } else if (auto boundary = store.NextPriceBoundary(ctx)) {
      out.Boundary = *boundary;
      cache.KeepPriceBoundary(**version, *boundary);
    } else {
      // Boundary stays unset here, so GetOrFill hands the answer out but does not store it.
      logging::L().Warnf("ui: sell screen cache: read next price boundary failed, not caching: {}", boundary.error());
    }
    bufferedResponse buf;
    out.Storable = render(buf, version_header.empty() ? std::string() : sell);
    out.Resp = buf.Finish();
    return out;
  });
  // Reached when this request's context ended while waiting or the render it waited for threw; it
  // then draws for itself, uncached.
  if (!got) {
    logging::L().Warnf("ui: sell screen cache: {}", got.error());
    return render(w, "");
  }
  writeCachedResponse(w, got->Resp);
  return got->Storable;
}

}  // namespace cv::tilegrid
