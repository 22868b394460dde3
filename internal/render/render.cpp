#include "internal/render/render.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>

#include "internal/assets/assets.h"
#include "internal/base/percent.h"
#include "internal/base/text.h"
#include "internal/render/funcs.h"
#include "internal/render/kept.h"
#include "internal/l10n/request_locale.h"
#include "internal/render/shell.h"
#include "internal/l10n/translate.h"
#include "internal/render/translate_mode.h"
#include "internal/logging/logger.h"
#include "platform/http/http.h"

namespace cv::render {

namespace {

constexpr std::string_view kLayout = "ui/layouts/base.html";
constexpr std::string_view kErrorPage = "ui/pages/error_page.html";

const std::vector<std::string>& SharedList() {
  static const auto* list = new std::vector<std::string>{
      std::string(kLayout),
      "ui/partials/nav.html",
      "ui/partials/buttons.html",
      "ui/partials/buttons_admin.html",
      "ui/partials/basket.html",
      "ui/partials/plugin_manual_import.html",
      "ui/partials/help_topic.html",
      "ui/partials/help_nav.html",
      "ui/partials/bugreport_panel.html",
      "ui/partials/tse_provisioning_block.html",
      "ui/partials/diagnostics_block.html",
      "ui/partials/enrol_terms.html",
      "ui/partials/tax_autoinstall_chip.html",
      "ui/partials/backup_restore_staged.html",
      "ui/partials/window_mode_status.html",
      "ui/partials/tills_roster.html",
      "ui/partials/tills_waits.html",
      "ui/partials/items_rail.html",
      "ui/partials/card_reader_settings_body.html",
      "ui/partials/modifier_group_admin.html",
      "ui/partials/category_filter.html",
      "ui/partials/category_filter_popover.html",
      "ui/partials/list_header.html",
      "ui/partials/record_dialog.html",
      "ui/partials/printer_discover.html",
      "ui/partials/admin_tree.html",
      "ui/partials/pos_alert.html",
      "ui/partials/tour.html",
      "ui/partials/photo_cutout.html",
      "ui/partials/plugin_store_bits.html",
      "ui/partials/about_notes.html",
  };
  return *list;
}

// The layout first, the page second, then the shared partials.
std::vector<std::string> PageFiles(std::string_view page) {
  const auto& shared = SharedList();
  std::vector<std::string> files;
  files.reserve(shared.size() + 1);
  files.push_back(shared.front());
  files.emplace_back(page);
  files.insert(files.end(), shared.begin() + 1, shared.end());
  return files;
}

// A set with the constant calls of one locale folded into its text, and the
// translations' stamp it was folded at.
struct FoldedSet {
  uint64_t stamp = 0;
  tmpl::Set set;
};

// Functions whose value depends on the locale alone, as long as the texts
// and the published display values stay as they were: folded into a
// locale's sets. Asset versions are not: they follow the files' times.
constexpr std::string_view kLocaleConstant[] = {
    "T",      "icon",  "dir",          "locale",       "uiscale",           "uiscalepx",      "oskmode",
    "fxlevel", "kiosk", "idlelocksecs", "backtosaleurl", "ordertypepromptmode", "shopnamenotice", "maxStoreNameRunes"};

// Moves whenever a folded function's value may have.
uint64_t foldStamp() { return l10n::TranslationsStamp() + DisplayValuesStamp(); }

struct Cache {
  std::mutex mu;
  std::map<std::string, tmpl::Set, std::less<>> sets;
  std::map<std::string, FoldedSet, std::less<>> folded;  // key, NUL, locale
  std::atomic<bool> folding{true};
  std::atomic<int> parses{0};
  std::atomic<std::shared_ptr<const TemplateOverlay>> overlay;  // a test seam (SetTemplateOverlayForTest)
  // Moves whenever a set may come out differently: the cache forgotten, an
  // overlay installed or removed, folding turned on or off.
  std::atomic<uint64_t> generation{0};
  KeptRenders kept;
  std::atomic<uint64_t> kept_served{0};
};

Cache& TheCache() {
  static auto* c = new Cache();
  return *c;
}

// The shared partials a page's set takes only where it calls them (the
// layout it always takes): each page parsed all of them, the sale screen's
// basket and grid with the items page, some 100 KB of text and 1 MB of
// parsed templates a page.
bool sharedPartial(std::string_view path) {
  const auto& shared = SharedList();
  return std::find(shared.begin() + 1, shared.end(), path) != shared.end();
}

// called_only: the shared partials among files parsed only where the set
// calls them (tmpl::File::library), for a set that runs from its own files'
// templates.
Result<tmpl::Set> cachedTemplate(std::string_view key, std::string_view set_name, const tmpl::FuncMap& funcs,
                                 std::span<const std::string> files, bool called_only = false) {
  Cache& c = TheCache();
  {
    std::lock_guard lock(c.mu);
    if (auto it = c.sets.find(key); it != c.sets.end()) return it->second;
  }
  // Parsed without the lock: two first requests may both parse; the first to store wins.
  std::vector<tmpl::File> sources;
  sources.reserve(files.size());
  auto overlay = c.overlay.load();
  for (const auto& path : files) {
    std::optional<std::string> text;
    if (overlay) text = (*overlay)(path);
    if (!text) {
      if (auto data = assets::Read(path)) text = std::string(*data);
    }
    if (!text) return std::unexpected(Errorf("template: open {}: file does not exist", path));
    sources.push_back(tmpl::File{path, std::move(*text), called_only && sharedPartial(path)});
  }
  auto set = tmpl::Set::Parse(std::string(set_name), funcs, sources);
  if (!set) return set;
  c.parses.fetch_add(1);
  std::lock_guard lock(c.mu);
  auto [it, inserted] = c.sets.try_emplace(std::string(key), std::move(*set));
  return it->second;
}

// Where a page executes: a buffer until the page outgrows it, then the response.
class PageWriter final : public tmpl::Writer {
 public:
  // status: written before the first body byte, unless 0. whole: the
  // writer's answer is this page alone, so a page held whole to its end
  // leaves with its length.
  PageWriter(http::ResponseWriter& w, int status, bool whole = false) : w_(w), status_(status), whole_(whole) {}

  Status Write(std::string_view bytes) override {
    if (streaming_) return Pass(bytes);
    // Room for a page like the thread's last of its kind, so the page is not
    // copied again each time it outgrows its buffer. Whole pages and the
    // fragments drawn on the way to them keep their sizes apart: a screen
    // draws its small fragments first, and reserving for the last of those
    // had the page outgrow its buffer two or three times.
    if (!reserved_) {
      reserved_ = true;
      // With some room over it: the next page is rarely the same length to
      // the byte, and one byte more would copy the whole page again.
      const size_t last = lastPageBytes(whole_);
      buf_.reserve(std::min(last + last / 8, kPageBufferBytes + 1));
    }
    buf_.append(bytes);
    if (buf_.size() <= kPageBufferBytes) return {};
    streaming_ = true;
    std::string held = std::move(buf_);
    buf_.clear();
    return Pass(held);
  }
  Status Finish() {
    if (streaming_) return {};
    streaming_ = true;
    lastPageBytes(whole_) = buf_.size();
    if (!buf_.empty()) {
      // With its length the page goes out with its head in one write, where
      // chunks took two to four (the head, the page, its line end, the last
      // chunk), each a wake-up of the client. Once the status is out, the
      // length can no longer be said.
      if (whole_ && w_.status() == 0 && !w_.header().Has("Content-Length")) {
        w_.header().Set("Content-Length", std::to_string(buf_.size()));
      }
      return Pass(buf_);
    }
    if (status_ != 0) w_.WriteHeader(status_);
    return {};
  }
  bool streaming() const { return streaming_; }
  bool write_failed() const { return write_failed_; }
  // What was written and not yet passed on (all of it, unless streaming).
  const std::string& held() const { return buf_; }

 private:
  Status Pass(std::string_view bytes) {
    if (status_ != 0 && !header_sent_) w_.WriteHeader(status_);
    header_sent_ = true;
    auto st = w_.Write(bytes);
    if (!st) write_failed_ = true;
    return st;
  }

  static size_t& lastPageBytes(bool whole) {
    thread_local size_t bytes[2] = {0, 0};
    return bytes[whole ? 1 : 0];
  }

  http::ResponseWriter& w_;
  int status_;
  bool whole_;
  std::string buf_;
  bool reserved_ = false;
  bool streaming_ = false;
  bool header_sent_ = false;
  bool write_failed_ = false;
};

// A failed execution: the client gets the shop's message, never the template's
// own error text (template names, field paths), which goes to the log.
void AnswerFailure(http::ResponseWriter& w, const PageWriter& pw, std::string_view locale, std::string_view what,
                   const Error& err, int status = 500, std::string_view message_key = "common.error.server") {
  logging::L().Errorf("[render] {}: {}", what, err);
  if (pw.write_failed()) return;
  std::string text = l10n::T(locale, message_key).str();
  if (!pw.streaming()) {
    http::PlainError(w, text, status);
    return;
  }
  w.Write("\n" + text + "\n").Ignore("the client hung up; there is no one left to answer");
}

void Execute(http::ResponseWriter& w, const tmpl::Set& set, std::string_view name, const tmpl::Value& data,
             std::string_view locale, std::string_view what, bool whole = false) {
  PageWriter pw(w, 0, whole);
  auto st = set.Execute(pw, name, data);
  if (st) st = pw.Finish();
  if (!st) AnswerFailure(w, pw, locale, what, st.error());
}

// master folded with locale's table below, kept until the texts change.
tmpl::Set foldedFor(std::string_view key, std::string_view locale, const tmpl::Set& master,
                    const std::shared_ptr<const tmpl::FuncMap>& below) {
  Cache& c = TheCache();
  std::string at = std::string(key) + '\0' + std::string(locale);
  // Read before folding: texts changed during the fold leave an old stamp.
  uint64_t stamp = foldStamp();
  {
    std::lock_guard lock(c.mu);
    if (auto it = c.folded.find(at); it != c.folded.end() && it->second.stamp == stamp) return it->second.set;
  }
  // Bound to the locale's table, which every clone of it runs under: its
  // functions are found once here, not by name at every render.
  tmpl::Set set = master.Folded(below, kLocaleConstant);
  std::lock_guard lock(c.mu);
  c.folded.insert_or_assign(std::move(at), FoldedSet{stamp, set});
  return set;
}

// The set cached under key run with below and, written over it, over: the
// locale's or the caller's shared table stays shared, the render carries
// only its own entries. Given the locale below belongs to, the set runs with
// that locale's constant calls folded, unless over replaces one of them
// (translate mode marks the texts).
// entry: the template the set runs from, for a set whose shared partials
// are parsed only where it calls them; a set asked for one of theirs that
// nothing of its own calls is parsed whole, under a key of its own.
Result<tmpl::Set> layeredClone(std::string_view key, std::string_view set_name, std::shared_ptr<const tmpl::FuncMap> below,
                               tmpl::FuncMap over, std::span<const std::string> files, std::string_view locale = {},
                               std::string_view entry = {}) {
  auto master = cachedTemplate(key, set_name, *below, files, !entry.empty());
  std::string whole;
  if (master && !entry.empty() && !master->Has(entry)) {
    whole = std::string(key) + '\0' + "whole";
    key = whole;
    master = cachedTemplate(key, set_name, *below, files);
  }
  if (!master) return master;
  bool fold = !locale.empty() && TheCache().folding.load() &&
              std::ranges::none_of(kLocaleConstant, [&](std::string_view n) { return over.contains(n); });
  const tmpl::Set& run = fold ? foldedFor(key, locale, *master, below) : *master;
  return run.Clone(std::make_shared<const tmpl::FuncMap>(std::move(over)), std::move(below));
}

// A full page's set: the locale's table with the request's functions over it.
Result<tmpl::Set> pageSet(std::string_view key, std::string_view locale, const http::Request& r,
                          std::span<const std::string> files, std::string_view entry) {
  auto below = LocaleFuncs(locale);
  tmpl::FuncMap over = requestFuncs(*below, r);
  return layeredClone(key, "base.html", std::move(below), std::move(over), files, locale, entry);
}

// "X-CV-Page-Title" from a page's title.
void writePageTitleText(http::ResponseWriter& w, const tmpl::Value& title);

// Read before a render reads any of what it stands for.
KeptStamp keptStamp() {
  return KeptStamp{TheCache().generation.load(), l10n::TranslationsStamp(), DisplayValuesStamp(),
                   assetVersionsStamp()};
}

// The table a partial runs with over its locale's while translate mode is
// off: what translateModeOver writes then, and nothing of the request.
std::shared_ptr<const tmpl::FuncMap> plainPartialOver() {
  static const auto* over =
      new std::shared_ptr<const tmpl::FuncMap>(std::make_shared<const tmpl::FuncMap>(translateModeOver({}, {}, nullptr)));
  return *over;
}

void RenderPageSet(http::ResponseWriter& w, http::Request& r, const std::string& page, std::string_view block,
                   const tmpl::Value& data) {
  std::string locale = l10n::ResolveLocale(w, r);
  auto files = PageFiles(page);
  auto set = pageSet("render.Render:" + page, locale, r, files, block);
  if (!set) throw RenderFault(set.error());
  // The layout's "base" is a whole document: nothing is written after it.
  Execute(w, *set, block, data, locale, page, block == "base");
}

}  // namespace

std::string stripWebPrefix(std::string_view path) {
  std::string p(path);
  for (char& c : p) {
    if (c == '\\') c = '/';
  }
  if (p.starts_with("web/")) p.erase(0, 4);
  return p;
}

std::vector<std::string> stripWebPrefixes(std::span<const std::string> paths) {
  std::vector<std::string> out;
  out.reserve(paths.size());
  for (const auto& p : paths) out.push_back(stripWebPrefix(p));
  return out;
}

std::span<const std::string> sharedTemplates() { return SharedList(); }

Result<tmpl::Set> ClonedTemplate(std::string_view key, std::string_view set_name, tmpl::FuncMap funcs,
                                 std::span<const std::string> files) {
  auto master = cachedTemplate(key, set_name, funcs, files);
  if (!master) return master;
  return master->Clone(std::move(funcs));
}

Result<tmpl::Set> LocaleTemplate(std::string_view key, std::string_view set_name, std::string_view locale,
                                 tmpl::FuncMap over, std::span<const std::string> files) {
  return layeredClone(key, set_name, LocaleFuncs(locale), std::move(over), files, locale);
}

Result<tmpl::Set> RequestTemplate(std::string_view key, std::string_view set_name, std::string_view locale,
                                  const http::Request& r, std::span<const std::string> files) {
  auto below = LocaleFuncs(locale);
  // The translate-mode layer wraps what the request's layer already wrapped,
  // as the table built whole in two steps does.
  tmpl::FuncMap over = translateModeOver(requestFuncs(*below, r), *below, &r);
  return layeredClone(key, set_name, std::move(below), std::move(over), files, locale);
}

http::Handler Render(std::string page_path, tmpl::Value data) {
  return [page = stripWebPrefix(page_path), data = std::move(data)](http::ResponseWriter& w, http::Request& r) {
    RenderPageSet(w, r, page, "base", data);
  };
}

http::Handler RenderBlock(std::string page_path, std::string block, tmpl::Value data) {
  return [page = stripWebPrefix(page_path), block = std::move(block), data = std::move(data)](http::ResponseWriter& w,
                                                                                            http::Request& r) {
    writePageTitleHeader(w, data);
    RenderPageSet(w, r, page, block, data);
  };
}

http::Handler RenderPartial(std::string partial_path, tmpl::Value data) {
  return [path = stripWebPrefix(partial_path), data = std::move(data)](http::ResponseWriter& w, http::Request& r) {
    writePageTitleHeader(w, data);
    std::string locale = l10n::ResolveLocale(w, r);
    std::string name(BaseName(path));
    auto below = LocaleFuncs(locale);
    tmpl::FuncMap over = translateModeOver({}, *below, &r);
    auto set = layeredClone("render.RenderPartial:" + path, name, std::move(below), std::move(over),
                            std::span<const std::string>(&path, 1), locale);
    if (!set) throw RenderFault(set.error());
    Execute(w, *set, name, data, locale, path);
  };
}

void RenderPartialKept(http::ResponseWriter& w, http::Request& r, std::string_view partial_path,
                       std::span<const DataField> data) {
  Cache& c = TheCache();
  // The path as given when it is clean already, as it mostly is.
  std::string stripped;
  std::string_view path = partial_path;
  if (path.starts_with("web/") || path.find('\\') != std::string_view::npos) path = stripped = stripWebPrefix(path);
  constexpr size_t kInline = 8;
  KeptRenders::Named inline_named[kInline];
  std::vector<KeptRenders::Named> more;
  std::span<KeptRenders::Named> named(inline_named, std::min(data.size(), kInline));
  if (data.size() > kInline) {
    more.resize(data.size());
    named = more;
  }
  const tmpl::Value* title = nullptr;
  for (size_t i = 0; i < data.size(); ++i) {
    named[i] = {data[i].name, &data[i].value};
    if (!title && data[i].name == "title") title = &data[i].value;
  }
  if (title) writePageTitleText(w, *title);
  std::string locale = l10n::ResolveLocale(w, r);
  // In translate mode the texts carry the request's marks: rendered afresh.
  // The key is built in the thread's own buffer: a kept page allocates none.
  thread_local std::string key_buffer;
  const bool keyed = !TranslateModeOn(&r) && KeptRenders::KeyInto(key_buffer, path, locale, named);
  const KeptStamp stamp = keptStamp();
  if (keyed) {
    if (const std::string* bytes = c.kept.FindHere(key_buffer, stamp)) {
      c.kept_served.fetch_add(1, std::memory_order_relaxed);
      // As the page writer passes a render that fitted its buffer.
      if (!bytes->empty()) w.Write(*bytes).Ignore("the client hung up; there is no one left to answer");
      return;
    }
  }
  tmpl::Map table;
  for (const DataField& f : data) table.emplace(std::string(f.name), f.value);
  const tmpl::Value value(std::move(table));
  std::string file(path);
  std::string name(BaseName(file));
  // The key lives on past the render, which may itself keep a partial.
  std::string key = keyed ? key_buffer : std::string();
  auto below = LocaleFuncs(locale);
  // The asset versions the render asks are what stamp.assets stands for.
  tmpl::Func asset_version;
  if (auto it = below->find("assetv"); it != below->end()) asset_version = it->second;
  tmpl::FuncMap over = keyed ? tmpl::FuncMap(*plainPartialOver()) : translateModeOver({}, *below, &r);
  auto set = layeredClone("render.RenderPartial:" + file, name, std::move(below), std::move(over),
                          std::span<const std::string>(&file, 1), locale);
  if (!set) throw RenderFault(set.error());
  PageWriter pw(w, 0);
  tmpl::CallLog log;
  auto st = set->Execute(pw, name, value, keyed ? &log : nullptr);
  if (st && keyed && !pw.streaming()) {
    c.kept.Keep(std::move(key), stamp, pw.held(), std::move(log), std::span<const tmpl::Func>(&asset_version, 1));
  }
  if (st) st = pw.Finish();
  if (!st) AnswerFailure(w, pw, locale, file, st.error());
}

TemplateRenderer RenderWith(std::vector<std::string> files, tmpl::FuncMap funcs) {
  auto shared_files = std::make_shared<const std::vector<std::string>>(stripWebPrefixes(files));
  std::string key = "render.RenderWith:";
  for (size_t i = 0; i < shared_files->size(); ++i) {
    if (i > 0) key += '\0';
    key += (*shared_files)[i];
  }
  auto shared_funcs = std::make_shared<const tmpl::FuncMap>(std::move(funcs));
  return [shared_files, shared_funcs, key](std::string_view name, tmpl::Value data) -> http::Handler {
    return [shared_files, shared_funcs, key, name = std::string(name), data = std::move(data)](http::ResponseWriter& w,
                                                                                             http::Request& r) {
      if (name == "content") writePageTitleHeader(w, data);
      std::string locale = l10n::RequestLocale(r);
      auto set = layeredClone(key, "base.html", shared_funcs, requestFuncs(*shared_funcs, r), *shared_files, {}, name);
      if (!set) {
        PageWriter unused(w, 0);
        AnswerFailure(w, unused, locale, "parse " + shared_files->front(), set.error());
        return;
      }
      Execute(w, *set, name, data, locale, shared_files->empty() ? name : shared_files->front());
    };
  };
}

bool IsFragmentSwap(http::ResponseWriter& w, const http::Request& r) {
  w.header().Add("Vary", "HX-Request");
  const auto& h = r.header();
  return EqualFoldASCII(h.Get("HX-Request"), "true") && !EqualFoldASCII(h.Get("HX-History-Restore-Request"), "true") &&
         !IsBoosted(r);
}

void writePageTitleHeader(http::ResponseWriter& w, const tmpl::Value& data) {
  if (data.kind() != tmpl::Kind::kMap) return;
  tmpl::Value title;
  if (data.Find("title", &title)) writePageTitleText(w, title);
}

namespace {

void writePageTitleText(http::ResponseWriter& w, const tmpl::Value& title) {
  if (title.kind() != tmpl::Kind::kString || title.string_value().empty()) return;
  w.header().Set("X-CV-Page-Title", PercentEncode(title.string_value(), kPlainPathSegment));
}

}  // namespace

namespace {

// The error page of an answer; title empty: the page's own heading.
void renderErrorPage(http::ResponseWriter& w, http::Request& r, int status, const std::string& locale,
                     std::string title, std::string message, const std::optional<Error>& err) {
  auto& log = logging::L();
  if (status < 500) {
    if (err) {
      log.Infof("[page-error] {} {} {}: {}", r.method(), r.path(), status, *err);
    } else {
      log.Infof("[page-error] {} {} {}", r.method(), r.path(), status);
    }
  } else if (err) {
    log.Errorf("[page-error] {} {} {}: {}", r.method(), r.path(), status, *err);
  } else {
    log.Errorf("[page-error] {} {} {}", r.method(), r.path(), status);
  }
  auto files = PageFiles(kErrorPage);
  auto set = pageSet("render.RenderError:" + std::string(kErrorPage), locale, r, files, "base");
  if (!set) {
    log.Errorf("[page-error] building error page template: {}", set.error());
    http::PlainError(w, message, status);
    return;
  }
  tmpl::Map data{
      {"title", tmpl::Value(title.empty() ? std::string("Error") : title)},
      {"Heading", tmpl::Value(std::move(title))},
      {"Message", tmpl::Value(message)},
      {"Forbidden", tmpl::Value(status == 403)},
      {"theme", tmpl::Value(CurrentTheme())},
  };
  w.header().Set("Cache-Control", "no-store");
  PageWriter pw(w, status);
  auto st = set->Execute(pw, "base", tmpl::Value(std::move(data)));
  if (st) st = pw.Finish();
  if (!st) {
    log.Errorf("[page-error] rendering error page: {}", st.error());
    if (!pw.streaming() && !pw.write_failed()) http::PlainError(w, message, status);
  }
}

}  // namespace

void RenderError(http::ResponseWriter& w, http::Request& r, int status, std::string_view message_key,
                 const std::optional<Error>& err) {
  std::string locale = l10n::ResolveLocale(w, r);
  renderErrorPage(w, r, status, locale, "", l10n::T(locale, message_key).str(), err);
}

void RenderErrorText(http::ResponseWriter& w, http::Request& r, int status, std::string title, std::string message,
                     const std::optional<Error>& err) {
  std::string locale = l10n::ResolveLocale(w, r);
  renderErrorPage(w, r, status, locale, std::move(title), std::move(message), err);
}

void RenderNotice(http::ResponseWriter& w, std::string_view locale, std::string_view kind, std::string_view message_key,
                  std::span<const tmpl::HTML> extras) {
  std::string text = tmpl::HTMLEscapeString(l10n::T(locale, message_key));
  if (!extras.empty()) {
    text += ' ';
    for (size_t i = 0; i < extras.size(); ++i) {
      if (i > 0) text += ' ';
      text += extras[i].text;
    }
  }
  w
      .Write(fmt::format(
          R"(<div class="pos-notice {}" role="{}"><span class="notice-text">{}</span><button type="button" class="notice-dismiss" aria-label="{}">✕</button></div>)",
          tmpl::HTMLEscapeString(kind), kind == "error" ? "alert" : "status", text,
          tmpl::HTMLEscapeString(l10n::T(locale, "notice.dismiss"))))
      .Ignore("the client hung up; there is no one left to answer");
}

void RefuseText(http::ResponseWriter& w, std::string_view text, int status) {
  w.header().Set("X-CV-Response", "refused");
  http::PlainError(w, text, status);
}

void SetTemplateOverlayForTest(TemplateOverlay overlay) {
  TheCache().overlay.store(overlay ? std::make_shared<const TemplateOverlay>(std::move(overlay)) : nullptr);
  ++TheCache().generation;
}

void ResetTemplateCacheForTest() {
  Cache& c = TheCache();
  std::lock_guard lock(c.mu);
  c.sets.clear();
  c.folded.clear();
  c.parses = 0;
  ++c.generation;
  c.kept.Clear();
}

void SetTemplateFoldingForTest(bool on) {
  TheCache().folding.store(on);
  ++TheCache().generation;
}

int TemplateParsesForTest() { return TheCache().parses.load(); }

uint64_t KeptRendersServedForTest() { return TheCache().kept_served.load(); }

}  // namespace cv::render
