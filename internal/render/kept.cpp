#include "internal/render/kept.h"

#include <algorithm>
#include <cstring>
#include <exception>

namespace cv::render {

namespace {

using tmpl::Kind;
using tmpl::Value;

// n in seven-bit groups (the low first, a set top bit for "more"): a prefix
// no other count's encoding starts with. At most kCountBytes.
constexpr size_t kCountBytes = 10;
char* PutCount(char* p, uint64_t n) {
  while (n >= 0x80) {
    *p++ = static_cast<char>(n | 0x80);
    n >>= 7;
  }
  *p++ = static_cast<char>(n);
  return p;
}

char* PutText(char* p, std::string_view s) {
  p = PutCount(p, s.size());
  std::memcpy(p, s.data(), s.size());
  return p + s.size();
}

// Writes a key into a string's own room, growing it only when a key is
// longer than every key before it: a buffer kept by the caller takes a key
// without a call into the string for each part.
class KeyOut {
 public:
  explicit KeyOut(std::string& s) : s_(s) {
    if (s_.size() < 128) s_.resize(std::max<size_t>(s_.capacity(), 128));
    p_ = s_.data();
    end_ = p_ + s_.size();
  }
  void Bytes(const void* bytes, size_t n) {
    Room(n);
    std::memcpy(p_, bytes, n);
    p_ += n;
  }
  void Byte(char c) {
    Room(1);
    *p_++ = c;
  }
  void Count(uint64_t n) {
    Room(kCountBytes);
    p_ = PutCount(p_, n);
  }
  // s led by its length, so that no text runs into the next part.
  void Text(std::string_view s) {
    Count(s.size());
    Bytes(s.data(), s.size());
  }
  void Finish() { s_.resize(static_cast<size_t>(p_ - s_.data())); }

 private:
  void Room(size_t n) {
    if (static_cast<size_t>(end_ - p_) < n) [[unlikely]] Grow(n);
  }
  [[gnu::noinline]] void Grow(size_t n) {
    size_t used = static_cast<size_t>(p_ - s_.data());
    s_.resize(std::max(2 * s_.size(), used + n));
    p_ = s_.data() + used;
    end_ = s_.data() + s_.size();
  }

  std::string& s_;
  char* p_;
  char* end_;
};

// v written so that two values give the same bytes exactly when a template
// reads them the same: each part tagged with its kind (and a string with
// what it is safe as), texts and collections led by their length.
bool AppendValue(KeyOut& out, const Value& v) {
  out.Byte(static_cast<char>(v.kind()));
  switch (v.kind()) {
    case Kind::kNull: return true;
    case Kind::kBool: out.Byte(v.bool_value() ? '1' : '0'); return true;
    case Kind::kInt:
    case Kind::kTime: {
      auto bits = static_cast<uint64_t>(v.int_value());
      out.Bytes(&bits, sizeof bits);
      return true;
    }
    case Kind::kFloat: {
      double f = v.float_value();
      out.Bytes(&f, sizeof f);
      return true;
    }
    case Kind::kString:
      out.Byte(static_cast<char>(v.content()));
      out.Text(v.string_value());
      return true;
    case Kind::kList: {
      size_t n = v.list_size();
      out.Count(n);
      for (size_t i = 0; i < n; ++i) {
        if (!AppendValue(out, v.at(i))) return false;
      }
      return true;
    }
    case Kind::kMap: {
      out.Count(v.map_size());
      bool ok = true;
      v.ForEach([&](std::string_view k, const Value& e) {
        out.Text(k);
        ok = AppendValue(out, e);
        return ok;
      });
      return ok;
    }
    case Kind::kRecord:
    case Kind::kFunc: return false;
  }
  return false;
}

// Whether a template could tell a and b apart; only plain values compare.
bool SamePlain(const Value& a, const Value& b) {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case Kind::kNull: return true;
    case Kind::kBool: return a.bool_value() == b.bool_value();
    case Kind::kInt:
    case Kind::kTime: return a.int_value() == b.int_value();
    case Kind::kFloat: {
      double x = a.float_value(), y = b.float_value();
      return std::memcmp(&x, &y, sizeof x) == 0;
    }
    case Kind::kString: return a.content() == b.content() && a.string_value() == b.string_value();
    default: return false;
  }
}

bool IsPlain(const Value& v) {
  switch (v.kind()) {
    case Kind::kNull:
    case Kind::kBool:
    case Kind::kInt:
    case Kind::kTime:
    case Kind::kFloat:
    case Kind::kString: return true;
    default: return false;
  }
}

std::atomic<uint64_t> g_last_table_id{0};

// The entry a thread served last, with what it was found by: the same page
// asked again and again (the idle screen's sign-in page above all) is
// answered without the table's lock and look-up. It is served on the same
// terms as from the table (the same stamp, its calls made again); an entry
// the table has since let go is still what its render made.
struct LastServed {
  uint64_t table = 0, keeps = 0;
  std::string key;
  std::shared_ptr<const void> entry;
};
thread_local LastServed t_last;
}  // namespace

KeptRenders::KeptRenders(size_t max_entries, size_t max_bytes)
    : max_entries_(max_entries), max_bytes_(max_bytes), id_(++g_last_table_id) {}

std::optional<std::string> KeptRenders::Key(std::string_view path, std::string_view locale,
                                            std::span<const Named> data) {
  std::string key;
  if (!KeyInto(key, path, locale, data)) return std::nullopt;
  return key;
}

namespace {

// A value's part of a key when it is a scalar or a text, as AppendValue
// writes it, into room enough (FlatBound); nothing for a collection.
char* PutFlat(char* p, const Value& v) {
  *p++ = static_cast<char>(v.kind());
  switch (v.kind()) {
    case Kind::kNull: return p;
    case Kind::kBool: *p++ = v.bool_value() ? '1' : '0'; return p;
    case Kind::kInt:
    case Kind::kTime: {
      auto bits = static_cast<uint64_t>(v.int_value());
      std::memcpy(p, &bits, sizeof bits);
      return p + sizeof bits;
    }
    case Kind::kFloat: {
      double f = v.float_value();
      std::memcpy(p, &f, sizeof f);
      return p + sizeof f;
    }
    case Kind::kString:
      *p++ = static_cast<char>(v.content());
      return PutText(p, v.string_value());
    default: return nullptr;
  }
}

// The most bytes PutFlat writes for v; nothing for a collection.
std::optional<size_t> FlatBound(const Value& v) {
  switch (v.kind()) {
    case Kind::kList:
    case Kind::kMap:
    case Kind::kRecord:
    case Kind::kFunc: return std::nullopt;
    case Kind::kString: return 2 + kCountBytes + v.string_value().size();
    default: return 1 + sizeof(uint64_t);
  }
}

}  // namespace

bool KeptRenders::KeyInto(std::string& key, std::string_view path, std::string_view locale,
                          std::span<const Named> data) {
  // Most pages' data are scalars and texts: the room they take is known
  // before, and the key is written at a pointer kept in a register, with no
  // check for each part.
  size_t bound = 3 * kCountBytes + path.size() + locale.size();
  bool flat = true;
  for (const Named& d : data) {
    std::optional<size_t> b = FlatBound(*d.value);
    if (!b) {
      flat = false;
      break;
    }
    bound += kCountBytes + d.name.size() + *b;
  }
  if (flat) {
    // Written over the room as it is: a kept buffer is neither cleared nor filled first.
    key.resize_and_overwrite(bound, [&](char* start, size_t) {
      char* p = PutText(start, path);
      p = PutText(p, locale);
      p = PutCount(p, data.size());
      for (const Named& d : data) p = PutFlat(PutText(p, d.name), *d.value);
      return static_cast<size_t>(p - start);
    });
    return true;
  }
  KeyOut out(key);
  out.Text(path);
  out.Text(locale);
  out.Count(data.size());
  for (const Named& d : data) {
    out.Text(d.name);
    if (!AppendValue(out, *d.value)) return false;
  }
  out.Finish();
  return true;
}

bool KeptRenders::StillSame(std::span<const tmpl::CallLog::Call> calls) {
  for (const tmpl::CallLog::Call& c : calls) {
    try {
      Result<Value> now = c.func(c.args);
      if (!now || !SamePlain(*now, c.result)) return false;
    } catch (const std::exception&) {
      return false;
    }
  }
  return true;
}

std::shared_ptr<const std::string> KeptRenders::Find(std::string_view key, const KeptStamp& stamp) {
  if (!FindHere(key, stamp)) return nullptr;
  return BytesOf(std::static_pointer_cast<const Entry>(t_last.entry));
}

const std::string* KeptRenders::FindHere(std::string_view key, const KeptStamp& stamp) {
  const uint64_t keeps = keeps_.load(std::memory_order_acquire);
  if (t_last.entry && t_last.table == id_ && t_last.keeps == keeps && t_last.key == key) {
    const auto* last = static_cast<const Entry*>(t_last.entry.get());
    if (last->stamp == stamp) {
      if (last->calls.empty()) return &last->bytes;
      // A call made again could itself ask for a kept render: the entry is
      // held here while they are made.
      std::shared_ptr<const void> held = t_last.entry;
      if (StillSame(last->calls)) return Remember(keeps, key, std::move(held));
    }
    // Stale: the table below finds it so too and lets it go.
    t_last.entry.reset();
  }
  std::shared_ptr<const Entry> entry;
  bool versions_moved = false;
  {
    std::lock_guard lock(mu_);
    auto it = slots_.find(key);
    if (it == slots_.end()) return nullptr;
    const KeptStamp& was = it->second.entry->stamp;
    if (was.templates != stamp.templates || was.texts != stamp.texts || was.display != stamp.display) {
      DropLocked(it);
      return nullptr;
    }
    versions_moved = was.assets != stamp.assets;
    if (it->second.at != order_.begin()) order_.splice(order_.begin(), order_, it->second.at);
    entry = it->second.entry;
  }
  // The calls are made again outside the lock: they may take their own.
  if (!StillSame(entry->calls) || (versions_moved && !StillSame(entry->stamped))) {
    std::lock_guard lock(mu_);
    if (auto it = slots_.find(key); it != slots_.end() && it->second.entry == entry) DropLocked(it);
    return nullptr;
  }
  if (versions_moved) {
    // Every stamped call gave what it gave, asked after stamp was read: the
    // entry stands for stamp, and the next answer at stamp asks none of them.
    auto renewed = std::make_shared<const Entry>(Entry{stamp, entry->bytes, entry->calls, entry->stamped});
    std::lock_guard lock(mu_);
    if (auto it = slots_.find(key); it != slots_.end() && it->second.entry == entry) it->second.entry = renewed;
    entry = std::move(renewed);
  }
  return Remember(keeps, key, std::move(entry));
}

const std::string* KeptRenders::Remember(uint64_t keeps, std::string_view key, std::shared_ptr<const void> entry) {
  t_last.table = id_;
  t_last.keeps = keeps;
  t_last.key.assign(key);
  t_last.entry = std::move(entry);
  return &static_cast<const Entry*>(t_last.entry.get())->bytes;
}

void KeptRenders::Keep(std::string key, const KeptStamp& stamp, std::string bytes, tmpl::CallLog log,
                       std::span<const tmpl::Func> stamped) {
  if (log.opaque || bytes.size() > max_bytes_ || max_entries_ == 0) return;
  std::vector<tmpl::CallLog::Call> calls, stamped_calls;
  for (tmpl::CallLog::Call& c : log.calls) {
    if (!c.func || !IsPlain(c.result)) return;
    bool covered = std::ranges::any_of(stamped, [&](const tmpl::Func& f) { return f.SameAs(c.func); });
    (covered ? stamped_calls : calls).push_back(std::move(c));
  }
  auto entry =
      std::make_shared<const Entry>(Entry{stamp, std::move(bytes), std::move(calls), std::move(stamped_calls)});
  std::lock_guard lock(mu_);
  if (auto it = slots_.find(key); it != slots_.end()) DropLocked(it);
  while (!order_.empty() && (slots_.size() >= max_entries_ || bytes_ + entry->bytes.size() > max_bytes_)) {
    DropLocked(slots_.find(order_.back()));
  }
  bytes_ += entry->bytes.size();
  order_.push_front(key);
  slots_.emplace(std::move(key), Slot{std::move(entry), order_.begin()});
  // After the entry is in: a memo made before holds an older count.
  keeps_.fetch_add(1, std::memory_order_acq_rel);
}

void KeptRenders::DropLocked(Slots::iterator it) {
  bytes_ -= it->second.entry->bytes.size();
  order_.erase(it->second.at);
  slots_.erase(it);
}

size_t KeptRenders::size() const {
  std::lock_guard lock(mu_);
  return slots_.size();
}

size_t KeptRenders::bytes() const {
  std::lock_guard lock(mu_);
  return bytes_;
}

void KeptRenders::Clear() {
  std::lock_guard lock(mu_);
  slots_.clear();
  order_.clear();
  bytes_ = 0;
  keeps_.fetch_add(1, std::memory_order_acq_rel);
}

}  // namespace cv::render
