#include "internal/render/kept.h"

#include <cstring>
#include <exception>

namespace cv::render {

namespace {

using tmpl::Kind;
using tmpl::Value;

void AppendNumber(std::string& out, uint64_t n) {
  char raw[sizeof n];
  std::memcpy(raw, &n, sizeof n);
  out.append(raw, sizeof raw);
}

void AppendText(std::string& out, std::string_view s) {
  AppendNumber(out, s.size());
  out.append(s);
}

// v written so that two values give the same bytes exactly when a template
// reads them the same: each part tagged with its kind (and a string with
// what it is safe as), texts and collections led by their length.
bool AppendValue(std::string& out, const Value& v) {
  out += static_cast<char>(v.kind());
  switch (v.kind()) {
    case Kind::kNull: return true;
    case Kind::kBool: out += v.bool_value() ? '1' : '0'; return true;
    case Kind::kInt:
    case Kind::kTime: AppendNumber(out, static_cast<uint64_t>(v.int_value())); return true;
    case Kind::kFloat: {
      uint64_t bits = 0;
      double f = v.float_value();
      std::memcpy(&bits, &f, sizeof bits);
      AppendNumber(out, bits);
      return true;
    }
    case Kind::kString:
      out += static_cast<char>(v.content());
      AppendText(out, v.string_value());
      return true;
    case Kind::kList: {
      size_t n = v.list_size();
      AppendNumber(out, n);
      for (size_t i = 0; i < n; ++i) {
        if (!AppendValue(out, v.at(i))) return false;
      }
      return true;
    }
    case Kind::kMap: {
      AppendNumber(out, v.map_size());
      bool ok = true;
      v.ForEach([&](std::string_view k, const Value& e) {
        AppendText(out, k);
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

}  // namespace

std::optional<std::string> KeptRenders::Key(std::string_view path, std::string_view locale,
                                            std::span<const Named> data) {
  std::string key;
  key.reserve(256);
  AppendText(key, path);
  AppendText(key, locale);
  AppendNumber(key, data.size());
  for (const Named& d : data) {
    AppendText(key, d.name);
    if (!AppendValue(key, *d.value)) return std::nullopt;
  }
  return key;
}

bool KeptRenders::StillSame(const Entry& e) {
  for (const tmpl::CallLog::Call& c : e.calls) {
    try {
      Result<Value> now = c.func(c.args);
      if (!now || !SamePlain(*now, c.result)) return false;
    } catch (const std::exception&) {
      return false;
    }
  }
  return true;
}

std::shared_ptr<const std::string> KeptRenders::Find(const std::string& key, const KeptStamp& stamp) {
  std::shared_ptr<const Entry> entry;
  {
    std::lock_guard lock(mu_);
    auto it = slots_.find(key);
    if (it == slots_.end()) return nullptr;
    if (it->second.entry->stamp != stamp) {
      DropLocked(it);
      return nullptr;
    }
    order_.splice(order_.begin(), order_, it->second.at);
    entry = it->second.entry;
  }
  // The calls are made again outside the lock: they may take their own.
  if (!StillSame(*entry)) {
    std::lock_guard lock(mu_);
    if (auto it = slots_.find(key); it != slots_.end() && it->second.entry == entry) DropLocked(it);
    return nullptr;
  }
  return std::shared_ptr<const std::string>(entry, &entry->bytes);
}

void KeptRenders::Keep(std::string key, const KeptStamp& stamp, std::string bytes, tmpl::CallLog log) {
  if (log.opaque || bytes.size() > max_bytes_ || max_entries_ == 0) return;
  for (const tmpl::CallLog::Call& c : log.calls) {
    if (!c.func || !IsPlain(c.result)) return;
  }
  auto entry = std::make_shared<const Entry>(Entry{stamp, std::move(bytes), std::move(log.calls)});
  std::lock_guard lock(mu_);
  if (auto it = slots_.find(key); it != slots_.end()) DropLocked(it);
  while (!order_.empty() && (slots_.size() >= max_entries_ || bytes_ + entry->bytes.size() > max_bytes_)) {
    DropLocked(slots_.find(order_.back()));
  }
  bytes_ += entry->bytes.size();
  order_.push_front(key);
  slots_.emplace(std::move(key), Slot{std::move(entry), order_.begin()});
}

void KeptRenders::DropLocked(std::unordered_map<std::string, Slot>::iterator it) {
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
}

}  // namespace cv::render
