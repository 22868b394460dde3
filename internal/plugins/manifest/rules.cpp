// Endpoint settings and the module declarations: ABI level, limits,
// schedules, migrations, retention, views, content slots and overlays.

#include <arpa/inet.h>
#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>
#include <set>

#include "internal/base/text.h"
#include "internal/plugins/manifest/canonical_json.h"
#include "internal/plugins/manifest/manifest.h"
#include "internal/plugins/reserved_routes.h"

namespace cv::plugins::manifest {
namespace {

constexpr int64_t kABI = 2;
constexpr int64_t kMinEveryS = 30;
constexpr int64_t kMaxUploadMB = 32;

bool isIP(std::string_view s) {
  std::string t(s);
  in_addr v4{};
  in6_addr v6{};
  return inet_pton(AF_INET, t.c_str(), &v4) == 1 || inet_pton(AF_INET6, t.c_str(), &v6) == 1;
}

std::string joinSlots() {
  std::string out;
  for (auto s : ContentSlots()) {
    if (!out.empty()) out += '|';
    out += s;
  }
  return out;
}

// The lexical cleaning of a '/' path.
std::string cleanPath(std::string_view p) {
  bool rooted = !p.empty() && p.front() == '/';
  std::vector<std::string_view> out;
  for (auto seg : Split(p, '/')) {
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      if (!out.empty() && out.back() != "..") {
        out.pop_back();
      } else if (!rooted) {
        out.push_back(seg);
      }
      continue;
    }
    out.push_back(seg);
  }
  std::string r = rooted ? "/" : "";
  for (size_t i = 0; i < out.size(); ++i) {
    if (i) r += '/';
    r += out[i];
  }
  return r.empty() ? "." : r;
}

bool uploadMaxMB(const nlohmann::json& v, int64_t& mb) {
  double d = 0;
  if (v.is_number()) {
    d = v.get<double>();
  } else {
    return false;
  }
  if (!std::isfinite(d) || d != std::floor(d) || d < 1 || d > kMaxUploadMB) return false;
  mb = static_cast<int64_t>(d);
  return true;
}

Status checkScheduleEvent(size_t i, std::string_view event, std::string_view id) {
  static const RE2 kSegments(R"(^[a-z0-9_-]+(\.[a-z0-9_-]+)*$)");
  if (!RE2::FullMatch(event, kSegments)) {
    return Fail(Errorf("manifest schedules[{}].event {} must be dot-separated lower-case segments, like "
                       "<plugin-id>.<name>",
                       i, Quote(event)));
  }
  std::string_view first = event.substr(0, event.find('.'));
  if (IsCoreEventNamespace(first)) {
    return Fail(Errorf("manifest schedules[{}].event {} is in core's {} namespace; a plugin may not raise core events",
                       i, Quote(event), Quote(first)));
  }
  std::string own = std::string(id) + ".";
  if (!event.starts_with(own) || event.size() == own.size()) {
    return Fail(Errorf("manifest schedules[{}].event {} must start with this plugin's own id ({})", i, Quote(event),
                       Quote(own)));
  }
  return Ok();
}

}  // namespace

// A JSON value as a default format prints it: text as itself, numbers as numbers.
std::string plain(const nlohmann::json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number_float()) {
    double d = v.get<double>();
    if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 1e21) return fmt::format("{}", static_cast<int64_t>(d));
    return fmt::format("{}", d);
  }
  if (v.is_null()) return "<nil>";
  return v.dump();
}


const std::vector<std::string_view>& ContentSlots() {
  static const std::vector<std::string_view> slots = {"item.edit.actions",  "reports.panels",    "setup.wizard.steps",
                                                       "eod.footer",         "settings.sections", "admin.pages"};
  return slots;
}

bool ValidEndpointURL(std::string_view u) {
  if (u.empty() || TrimUnicodeSpace(u) != u) return false;
  if (u.find('#') != std::string_view::npos || u.find('?') != std::string_view::npos) return false;
  auto colon = u.find(':');
  if (colon == std::string_view::npos) return false;
  std::string scheme = ToLowerASCII(u.substr(0, colon));
  if (scheme != "http" && scheme != "https") return false;
  std::string_view rest = u.substr(colon + 1);
  if (!rest.starts_with("//")) return false;
  rest.remove_prefix(2);
  std::string_view authority = rest.substr(0, rest.find('/'));
  if (authority.find('@') != std::string_view::npos) return false;
  for (char c : authority) {
    if (static_cast<unsigned char>(c) <= ' ' || c == '%' || c == '\\') return false;
  }
  std::string_view host = authority;
  std::string_view port;
  bool hasPort = false;
  if (authority.starts_with("[")) {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return false;
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return false;
      hasPort = true;
      port = after.substr(1);
    }
    if (!isIP(host)) return false;
  } else {
    if (auto c = authority.rfind(':'); c != std::string_view::npos) {
      host = authority.substr(0, c);
      port = authority.substr(c + 1);
      hasPort = true;
    }
    if (host.find(':') != std::string_view::npos || host.find_first_of("[]") != std::string_view::npos) return false;
  }
  if (host.empty()) return false;
  if (hasPort) {
    int64_t n = 0;
    auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), n);
    if (port.empty() || ec != std::errc() || p != port.data() + port.size() || n < 1 || n > 65535) return false;
    for (char c : port) {
      if (!IsDigit(c)) return false;
    }
  }
  return true;
}

Status validateSettingDefaults(const Manifest& m) {
  for (const auto& s : m.Settings) {
    if (s.Type != "endpoint" || s.DefaultValue.empty()) continue;
    auto v = nlohmann::json::parse(s.DefaultValue, nullptr, false);
    if (v.is_null() || v.is_discarded()) continue;
    if (!v.is_string()) {
      return Fail(Errorf("manifest setting {} has invalid default_value {} for type {}: must be an http(s) URL string",
                         Quote(s.Key), plain(v), Quote("endpoint")));
    }
    auto text = v.get<std::string>();
    if (!text.empty() && !ValidEndpointURL(text)) {
      return Fail(Errorf("manifest setting {} has invalid default_value {} for type {}: must be an http(s) URL",
                         Quote(s.Key), Quote(text), Quote("endpoint")));
    }
  }
  return Ok();
}

Status validateProvidesAndMarkets(const Manifest& m) {
  static constexpr std::array<std::string_view, 6> kShopTypes = {"cafe",        "retail",       "service",
                                                                 "hospitality", "market_stall", "other"};
  std::set<std::string_view> seen;
  for (const auto& c : m.Provides) {
    bool known = c == "fiscal.device" || c == "fiscal.register" || c == "ai";
    if (std::string_view(c).starts_with("layout.shop_type:")) {
      auto type = std::string_view(c).substr(17);
      known = std::find(kShopTypes.begin(), kShopTypes.end(), type) != kShopTypes.end();
    }
    if (!known) {
      return Fail(Errorf("manifest provides {} is not a known capability (allowed: {}, {}, {}, {}<{}>)", Quote(c),
                         "fiscal.device", "fiscal.register", "ai", "layout.shop_type:", fmt::join(kShopTypes, "|")));
    }
    if (!seen.insert(c).second) return Fail(Errorf("manifest provides {} more than once", Quote(c)));
  }
  seen.clear();
  for (const auto& market : m.Markets) {
    if (market.size() != 2 || market[0] < 'A' || market[0] > 'Z' || market[1] < 'A' || market[1] > 'Z') {
      return Fail(Errorf("manifest markets {} is not an upper-case ISO 3166-1 alpha-2 country code", Quote(market)));
    }
    if (!seen.insert(market).second) return Fail(Errorf("manifest markets {} more than once", Quote(market)));
  }
  return Ok();
}

Status validateMigrationsDir(std::string_view dir) {
  static const RE2 kChars(R"(^[A-Za-z0-9._/-]+$)");
  if (dir.empty()) return Fail(Error("manifest db.migrations is required when db is declared"));
  if (!RE2::FullMatch(dir, kChars)) {
    return Fail(Errorf("manifest db.migrations {} must be a relative path with '/' separators", Quote(dir)));
  }
  std::string c = cleanPath(dir);
  if (c.starts_with("/") || c == ".." || c.starts_with("../") || c == ".") {
    return Fail(Errorf("manifest db.migrations {} must be a directory inside the plugin", Quote(dir)));
  }
  return Ok();
}

Status validatePageEntryUploads(const std::vector<ManifestEntry>& entries) {
  for (const auto& e : entries) {
    if (e.Type != "page" || e.Config.empty()) continue;
    auto cfg = nlohmann::json::parse(e.Config, nullptr, false);
    if (!cfg.is_object() || !cfg.contains("upload_max_mb")) continue;
    int64_t mb = 0;
    if (!uploadMaxMB(cfg["upload_max_mb"], mb)) {
      return Fail(Errorf("manifest entry {} config.upload_max_mb must be an integer 1..{} (got {})", Quote(e.Key),
                         kMaxUploadMB, plain(cfg["upload_max_mb"])));
    }
  }
  return Ok();
}

const ManifestEntry* overlayPageEntry(const std::vector<ManifestEntry>& entries, std::string_view view) {
  for (const auto& e : entries) {
    if (e.Type == "page" && e.View == view && e.Slot.empty() && e.Route.starts_with("/plugin/") &&
        !ReservedPageRoutePrefix(e.Route)) {
      return &e;
    }
  }
  return nullptr;
}

Status validateButtonOpensView(const std::vector<ManifestEntry>& entries) {
  static const RE2 kView(R"(^[a-z0-9_]+([.-][a-z0-9_]+)*$)");
  for (const auto& e : entries) {
    if (e.OpensView.empty()) continue;
    if (e.Type != "button") {
      return Fail(Errorf("manifest entry {}: opens_view is only allowed on a button entry (type {})", Quote(e.Key),
                         Quote(e.Type)));
    }
    if (!RE2::FullMatch(e.OpensView, kView)) {
      return Fail(Errorf("manifest entry {} opens_view {} must be lower-case letters, digits, '_', '.' or '-'",
                         Quote(e.Key), Quote(e.OpensView)));
    }
    if (!overlayPageEntry(entries, e.OpensView)) {
      return Fail(Errorf("manifest entry {} opens_view {} names no page entry of this plugin with that view, a /plugin/ "
                         "route and no slot",
                         Quote(e.Key), Quote(e.OpensView)));
    }
  }
  return Ok();
}

Status validateABI3Fields(const Manifest& m) {
  if (m.WasmABI < 0 || m.WasmABI == 1) {
    return Fail(Errorf("manifest wasm_abi {} is not a plugin ABI (omit it, or use {}..{})", m.WasmABI, kABI, kABI));
  }
  if (m.WasmABI > kABI) {
    return Fail(Errorf("plugin {} needs plugin ABI {}; this till supports up to {} — update the till to install it",
                       Quote(m.ID), m.WasmABI, kABI));
  }
  if (m.Limits) {
    const auto& l = *m.Limits;
    for (auto [key, v] : {std::pair<std::string_view, int64_t>{"memory_mb", l.MemoryMB},
                          {"storage_mb", l.StorageMB},
                          {"http_body_mb", l.HTTPBodyMB},
                          {"long_call_s", l.LongCallS}}) {
      if (v < 0) return Fail(Errorf("manifest limits.{} must not be negative (got {})", key, v));
    }
  }
  for (size_t i = 0; i < m.Schedules.size(); ++i) {
    const auto& s = m.Schedules[i];
    if (auto st = checkScheduleEvent(i, s.Event, m.ID); !st) return st;
    if (s.EveryS < kMinEveryS) {
      return Fail(Errorf("manifest schedules[{}].every_s must be at least {} (got {})", i, kMinEveryS, s.EveryS));
    }
    if (s.JitterS < 0 || s.JitterS > s.EveryS) {
      return Fail(Errorf("manifest schedules[{}].jitter_s must be between 0 and every_s (got {})", i, s.JitterS));
    }
  }
  if (m.DB) {
    if (auto st = validateMigrationsDir(m.DB->Migrations); !st) return st;
  }
  if (m.Retention) {
    static const RE2 kLocaleKey(R"(^[a-z0-9_]+(\.[a-z0-9_]+)*$)");
    if (m.Retention->KeepYears < 0) {
      return Fail(Errorf("manifest retention.keep_years must not be negative (got {})", m.Retention->KeepYears));
    }
    if (!m.Retention->ReasonKey.empty() && !RE2::FullMatch(m.Retention->ReasonKey, kLocaleKey)) {
      return Fail(Errorf("manifest retention.reason_key {} is not a locale key", Quote(m.Retention->ReasonKey)));
    }
  }
  static const RE2 kVersionedView(R"(^[a-z0-9_]+(\.[a-z0-9_]+)*\.v[1-9][0-9]*$)");
  std::set<std::string_view> seen;
  for (const auto& v : m.ViewsUsed) {
    if (!RE2::FullMatch(v, kVersionedView)) {
      return Fail(Errorf("manifest views_used {} is not a versioned view name like sales.by_day.v1", Quote(v)));
    }
    if (!seen.insert(v).second) return Fail(Errorf("manifest views_used {} more than once", Quote(v)));
  }
  static const RE2 kView(R"(^[a-z0-9_]+([.-][a-z0-9_]+)*$)");
  for (const auto& e : m.Entries) {
    if (!e.View.empty() && !RE2::FullMatch(e.View, kView)) {
      return Fail(Errorf("manifest entry {} view {} must be lower-case letters, digits, '_', '.' or '-'", Quote(e.Key),
                         Quote(e.View)));
    }
    if (!e.Slot.empty()) {
      bool known = false;
      for (auto s : ContentSlots()) known = known || s == e.Slot;
      if (!known) {
        return Fail(Errorf("manifest entry {} slot {} is not a content slot (allowed: {})", Quote(e.Key), Quote(e.Slot),
                           joinSlots()));
      }
    }
  }
  if (auto st = validatePageEntryUploads(m.Entries); !st) return st;
  return validateButtonOpensView(m.Entries);
}

}  // namespace cv::plugins::manifest
