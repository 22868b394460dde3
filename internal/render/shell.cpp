#include "internal/render/shell.h"

#include <openssl/sha.h>
#include <time.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <map>

#include "internal/assets/assets.h"
#include "internal/base/hex.h"
#include "internal/base/text.h"
#include "internal/buildinfo/buildinfo.h"
#include "internal/l10n/locale.h"
#include "internal/paths/paths.h"
#include "internal/paths/data_dir_stamp.h"
#include "platform/http/request.h"

namespace cv::render {

namespace {

// A text the page layer publishes at start and on a change: a value, not a call.
using TextCell = std::atomic<std::shared_ptr<const std::string>>;

// The shared layout's values the page layer publishes (Init*), read by every
// render. Leaked on purpose: renders may run while static destructors do at exit.
struct Values {
  std::atomic<double> ui_scale{0};  // 0: none published
  TextCell osk, effects, order_type, display_mode, theme;
  std::atomic<int64_t> idle_seconds{0};
  std::atomic<bool> kiosk{false};
  std::atomic<bool> shop_name_notice{false};
  std::atomic<uint64_t> changes{0};  // moves after each value is stored
  std::atomic<std::shared_ptr<const std::function<std::string(std::string_view)>>> version_func;  // a test seam
  std::atomic<std::shared_ptr<const std::map<std::string, std::string, std::less<>>>> tender_names;  // a value
};

Values& V() {
  static auto* v = new Values();
  return *v;
}

const int64_t g_process_start =
    std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();

void Store(TextCell& cell, std::string_view v) { cell.store(std::make_shared<const std::string>(v)); }

std::string Load(const TextCell& cell, std::string_view fallback) {
  auto v = cell.load();
  return v && !v->empty() ? *v : std::string(fallback);
}

bool OneOf(std::string_view v, std::initializer_list<std::string_view> words) {
  for (auto w : words) {
    if (v == w) return true;
  }
  return false;
}

std::string Base36(uint64_t n) {
  char buf[16];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, n, 36);
  return std::string(buf, end);
}

std::string ShortestDecimal(double d) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  if (ec != std::errc()) return "1";
  return std::string(buf, end);
}

bool Climbs(std::string_view path) {
  if (path.find('\\') != std::string_view::npos) return true;
  for (std::string_view seg : Split(path, '/')) {
    if (seg == "..") return true;
  }
  return false;
}

}  // namespace

const std::string_view kShellAssets[26] = {
    "public/app.css",           "public/cv-motion.js",       "public/vendor/htmx.min.js",
    "public/vendor/alpine.min.js", "public/app.js",          "public/card-reader-picker.js",
    "public/till-confirm.js",   "public/osk.js",             "public/cursor.js",
    "public/autofill.js",       "public/input-heartbeat.js", "public/window-toggle.js",
    "public/record-dialog.js",  "public/list-reorder.js",    "public/table-cards.js",
    "public/category-filter.js", "public/icon-picker-filter.js", "public/photo-cutout.js",
    "public/radiogroup.js",     "public/bugreport-draft.js", "public/sell-screen-watch.js",
    "public/tour.js",           "public/android-update.js",  "public/inline-actions.js",
    "public/translate-mode.js", "public/pairing-stream.js",
};

void InitUIScale(double factor) { V().ui_scale.store(factor); ++V().changes; }
void InitOSKMode(std::string_view mode) {
  Store(V().osk, OneOf(mode, {"on", "off", "auto"}) ? mode : "auto");
  ++V().changes;
}
void InitEffectsLevel(std::string_view level) {
  Store(V().effects, OneOf(level, {"full", "balanced", "light"}) ? level : "full");
  ++V().changes;
}
void InitOrderTypePromptMode(std::string_view mode) {
  Store(V().order_type, OneOf(mode, {"top", "off", "at_pay", "before_item"}) ? mode : "top");
  ++V().changes;
}
void InitIdleLock(int64_t minutes) {
  int64_t seconds = 0;
  if (minutes > 0 && __builtin_mul_overflow(minutes, int64_t{60}, &seconds)) seconds = INT64_MAX;
  V().idle_seconds.store(seconds);
  ++V().changes;
}
void InitKiosk(bool on) { V().kiosk.store(on); ++V().changes; }
void InitShopNameNotice(bool served) { V().shop_name_notice.store(served); ++V().changes; }
void InitDisplayMode(std::string_view mode) { Store(V().display_mode, mode); ++V().changes; }
void InitTheme(std::string_view theme) { Store(V().theme, theme); ++V().changes; }
void InitTenderNames(std::map<std::string, std::string, std::less<>> names) {
  V().tender_names.store(std::make_shared<const std::map<std::string, std::string, std::less<>>>(std::move(names)));
  ++V().changes;
}

std::optional<std::string> TenderName(std::string_view method) {
  auto names = V().tender_names.load();
  if (!names) return std::nullopt;
  auto it = names->find(method);
  if (it == names->end() || it->second.empty()) return std::nullopt;
  return it->second;
}

uint64_t DisplayValuesStamp() { return V().changes.load(); }

double currentUIScale() {
  double s = V().ui_scale.load();
  return s > 0 ? s : 1;
}
std::string uiScaleCSS() { return ShortestDecimal(currentUIScale()); }
std::string uiScalePx() { return ShortestDecimal(currentUIScale() * 16); }
std::string oskModeVal() { return Load(V().osk, "auto"); }
std::string effectsLevelVal() { return Load(V().effects, "full"); }
std::string orderTypePromptModeVal() { return Load(V().order_type, "top"); }
bool OrderTypeOff() { return orderTypePromptModeVal() == "off"; }
int64_t CurrentIdleLockSeconds() { return V().idle_seconds.load(); }
bool CurrentKiosk() { return V().kiosk.load(); }
bool ShopNameNoticeServed() { return V().shop_name_notice.load(); }
std::string CurrentDisplayMode() { return Load(V().display_mode, ""); }
std::string currentThemeVal() { return Load(V().theme, ""); }

int64_t processStart() { return g_process_start; }

namespace {

// The two places an asset path names, in the data folder and in the
// program's web folder, kept by path: a page asks for the same few dozen
// on every render, and cleaning a path costs more than its stat. Dropped
// whole when the data folder moves or the bound is reached (pictures of a
// large catalogue).
struct AssetPlaces {
  std::string in_data, in_web;
};
AssetPlaces assetPlaces(std::string_view path) {
  constexpr size_t kBound = 4096;
  static auto* mu = new std::mutex;
  static auto* data_dir = new std::string;
  static auto* known = new std::map<std::string, AssetPlaces, std::less<>>;
  std::string dir = paths::DataDir();
  {
    std::lock_guard lock(*mu);
    if (dir == *data_dir) {
      if (auto it = known->find(path); it != known->end()) return it->second;
    }
  }
  AssetPlaces out{paths::Data({path}), paths::Join({"web", path})};
  std::lock_guard lock(*mu);
  if (dir != *data_dir || known->size() >= kBound) {
    known->clear();
    *data_dir = dir;
  }
  known->emplace(std::string(path), out);
  return out;
}

}  // namespace

std::optional<struct stat> statAsset(std::string_view path) {
  if (path.empty() || Climbs(path)) return std::nullopt;
  struct stat st {};
  AssetPlaces at = assetPlaces(path);
  if (::stat(at.in_data.c_str(), &st) == 0) return st;
  if (::stat(at.in_web.c_str(), &st) == 0) return st;
  return std::nullopt;
}

// Versions are whole seconds of a file's modification time, so a version
// read within the current second of the coarse clock is as good as a fresh
// stat; a page names a few dozen assets, each looked for in two places, on
// every render. Kept per thread (the event loops render side by side) in
// front of one table for the process, so that a thread's first page, a
// loop's first request after the start above all, finds what the start's own
// drawing of the sale screen or another thread looked up; each is dropped
// whole when the data folder moves or its bound is reached. Within one second
// every thread answers what the process table holds, and a stat that finds
// another version than the table held, or a table dropped whole, moves
// g_version_changes: assetVersionsStamp stands for every answer.
struct knownVersion {
  int64_t version;
  int64_t second;  // of the coarse clock, when it was read
};
struct knownVersions {
  uint64_t data_dir = UINT64_MAX;
  std::map<std::string, knownVersion, std::less<>> known;
};
constexpr size_t kKnownVersionsBound = 4096;
std::atomic<uint64_t> g_version_changes{0};

// The second of the coarse clock (a few milliseconds' resolution, plenty
// for a second, at a fraction of the precise one's cost).
int64_t coarseSecond() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
  return int64_t{ts.tv_sec};
}

// The entry of path read in second now in table, after dropping a table of
// another data folder.
const knownVersion* findVersion(knownVersions& table, uint64_t dir, std::string_view path, int64_t now) {
  if (table.data_dir != dir) {
    table.known.clear();
    table.data_dir = dir;
    return nullptr;
  }
  auto it = table.known.find(path);
  return it != table.known.end() && it->second.second == now ? &it->second : nullptr;
}

// Whether keeping v dropped the table or replaced another version of path.
bool keepVersion(knownVersions& table, std::string_view path, const knownVersion& v) {
  bool moved = false;
  if (table.known.size() >= kKnownVersionsBound) {
    table.known.clear();
    moved = true;
  }
  auto [it, inserted] = table.known.try_emplace(std::string(path), v);
  if (!inserted) {
    moved = it->second.version != v.version;
    it->second = v;
  }
  return moved;
}

int64_t assetVersionSeconds(std::string_view path) {
  thread_local knownVersions mine;
  static std::mutex shared_mu;
  static auto* shared = new knownVersions();
  const int64_t now = coarseSecond();
  const uint64_t dir = paths::DataDirStamp();
  if (const knownVersion* v = findVersion(mine, dir, path, now)) return v->version;
  {
    std::lock_guard lock(shared_mu);
    if (const knownVersion* v = findVersion(*shared, dir, path, now)) {
      knownVersion copy = *v;
      keepVersion(mine, path, copy);
      return copy.version;
    }
  }
  int64_t version = g_process_start;
  if (auto st = statAsset(path)) version = static_cast<int64_t>(st->st_mtim.tv_sec);
  const knownVersion v{version, now};
  keepVersion(mine, path, v);
  std::lock_guard lock(shared_mu);
  bool moved = false;
  if (shared->data_dir != dir) {
    moved = !shared->known.empty();
    shared->known.clear();
    shared->data_dir = dir;
  }
  // Another thread may have read the table's version this second and
  // answered it: the stamp moves, and what was drawn with it is drawn again.
  if (keepVersion(*shared, path, v) || moved) g_version_changes.fetch_add(1, std::memory_order_acq_rel);
  return version;
}

AssetVersionsStamp assetVersionsStamp() {
  return AssetVersionsStamp{g_version_changes.load(std::memory_order_acquire), paths::DataDirStamp(), coarseSecond()};
}

std::string assetVersion(std::string_view path) { return std::to_string(assetVersionSeconds(path)); }

std::string uploadVersion(std::string_view path) {
  if (auto st = statAsset(path)) {
    uint64_t ns = static_cast<uint64_t>(st->st_mtim.tv_sec) * 1000000000u + static_cast<uint64_t>(st->st_mtim.tv_nsec);
    return Base36(ns) + "-" + Base36(static_cast<uint64_t>(st->st_size));
  }
  return std::to_string(g_process_start);
}

std::string imgVersion(std::string_view path) {
  if (!path.starts_with("/public/")) return std::string(path);
  return std::string(path) + "?v=" + uploadVersion(path.substr(1));
}

bool imgExists(std::string_view path) {
  if (!path.starts_with("/")) return false;
  std::string_view rel = path.substr(1);
  if (Climbs(rel)) return false;
  return statAsset(rel).has_value() || assets::Read(rel).has_value();
}

void SetAssetVersionFuncForTest(std::function<std::string(std::string_view)> f) {
  V().version_func.store(f ? std::make_shared<const std::function<std::string(std::string_view)>>(std::move(f))
                           : nullptr);
}

bool IsBoosted(const http::Request& r) {
  return EqualFoldASCII(r.header().Get("HX-Boosted"), "true") && r.header().Get("CV-Shell-Nav") == "1";
}

std::string ShellSignature(std::string_view locale, std::string_view theme) {
  auto replaced = V().version_func.load();
  auto version = [&](std::string_view p) { return replaced ? (*replaced)(p) : assetVersion(p); };
  std::string_view t = theme.empty() ? std::string_view("default") : theme;
  // Every page asks it: a thread answers its last signature again while
  // nothing it is made of moved (the shell's settings, the language and
  // theme asked, and the asset versions' stamp, which moves at least every
  // second).
  struct inputs {
    std::string locale, theme, ui_scale, osk, fx;
    int64_t idle = 0;
    AssetVersionsStamp assets;
    bool replaced = false;
    bool operator==(const inputs&) const = default;
  };
  inputs now{std::string(locale), std::string(t), uiScaleCSS(), oskModeVal(), effectsLevelVal(),
             CurrentIdleLockSeconds(), assetVersionsStamp(), replaced != nullptr};
  thread_local std::optional<std::pair<inputs, std::string>> last;
  if (!now.replaced && last && last->first == now) return last->second;
  std::string text(buildinfo::Version());
  for (std::string_view a : kShellAssets) {
    text += '|';
    text += version(a);
  }
  text += "|theme=";
  text += t;
  text += '|';
  text += version("public/themes/" + std::string(t) + ".css");
  text += "|uiscale=" + uiScaleCSS();
  text += "|osk=" + oskModeVal();
  text += "|fx=" + effectsLevelVal();
  text += "|idle=" + std::to_string(CurrentIdleLockSeconds());
  text += "|lang=" + ToLowerASCII(locale);
  text += l10n::IsRTL(locale) ? "|rtl" : "|ltr";
  std::string signature = SHA256Hex(text).substr(0, 16);
  if (!now.replaced) last.emplace(std::move(now), signature);
  return signature;
}

void ResetShellValuesForTest() {
  auto& v = V();
  v.ui_scale.store(0);
  for (TextCell* c : {&v.osk, &v.effects, &v.order_type, &v.display_mode, &v.theme}) c->store(nullptr);
  v.idle_seconds.store(0);
  v.kiosk.store(false);
  v.shop_name_notice.store(false);
  v.version_func.store(nullptr);
}

}  // namespace cv::render
