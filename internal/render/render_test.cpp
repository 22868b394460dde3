// The renderers and boosted navigation on the real server on a loopback port,
// with small test pages served in front of the program's own templates.
#include "internal/render/render.h"
#include "internal/render/fake_page_rules_test.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "internal/base/text.h"
#include "internal/config/i18n.h"
#include "internal/l10n/catalogue_fixture_test.h"
#include "internal/render/boosted.h"
#include "internal/render/funcs.h"
#include "internal/render/rail.h"
#include "internal/render/shell.h"
#include "internal/l10n/request_locale.h"
#include "internal/l10n/translate.h"
#include "internal/logging/logger.h"
#include "internal/paths/paths.h"
#include "platform/http/http.h"
#include "platform/http/json.h"
#include "platform/http/testserver_test.h"
#include "tests/support/log_capture.h"

namespace cv::render {
namespace {

// Looked up by string_view, which the transparent std::less<> allows without building a string.
// Where a template fails matters: no_such_function stops the parse, while the call of req on
// "missing" fails during execution, and test_big.html reaches it after its rows so that the page
// has outgrown its buffer by then. test_kept.html calls one function for each outside thing the
// kept-partial test changes.
const std::map<std::string, std::string, std::less<>> kPages = {
    {"ui/pages/test_page.html",
     R"({{define "content"}}<section data-testid="test-content"><h1>{{.title}}</h1>{{money .amount}}</section>{{end}})"},
    {"ui/pages/test_big.html",
     R"({{define "content"}}{{range .rows}}<p>{{.}}</p>{{end}}{{req . "missing"}}{{end}})"},
    {"ui/pages/test_fails.html", R"({{define "content"}}<p>before</p>{{req . "missing"}}{{end}})"},
    {"ui/pages/test_broken.html", R"({{define "content"}}{{no_such_function}}{{end}})"},
    {"ui/partials/test_kept.html",
     R"({{define "test_kept.html"}}<p dir="{{dir}}">{{T "k"}}|{{if .errKey}}{{T .errKey}}{{end}}|{{.next}}|{{fxlevel}}|{{pluginupdatescount}}|{{translatemode}}|{{assetv "public/assets/tea.png"}}</p>{{end}})"},
    {"ui/partials/test_partial.html",
     R"({{define "test_partial.html"}}{{helpHref}}|{{backHref}}|{{windowtoggle}}|{{allowed "x"}}|{{T "k"}}{{end}})"},
};

// One answer as the client saw it. Headers sit in a multimap because a name such as Vary may come
// in several lines. Lookups are exact, so callers pass the lower-case spelling that Get stores.
struct Reply {
  long status = 0;
  std::string body;
  std::multimap<std::string, std::string> headers;  // lower-case names
  // An absent header and one with an empty value both come back as "", so a test that expects ""
  // accepts either.
  std::string Header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? "" : it->second;
  }
  // Equal keys keep their insertion order, so values join in the order received: two Vary lines
  // "A" and "B" give "A, B".
  std::string All(const std::string& name) const {
    std::string out;
    for (auto [a, b] = headers.equal_range(name); a != b; ++a) out += (out.empty() ? "" : ", ") + a->second;
    return out;
  }
};

// Each test talks to a real server whose handler is Route, wrapped in Recover and
// BoostedNavigation. The template cache, overlay, catalogue, page rules and log output belong to
// the process, not to the fixture, so SetUp installs them and TearDown puts them back for the next
// test.
class Rendering : public ::testing::Test {
 protected:
  void SetUp() override {
    // Sets are cached under a key that stands for file names, not contents. A set parsed under an
    // earlier overlay would otherwise still be served here.
    ResetTemplateCacheForTest();
    SetTemplateOverlayForTest([](std::string_view path) -> std::optional<std::string> {
      auto it = kPages.find(path);
      // nullopt falls through to the program's own file, so the test pages are laid out by the
      // real base.html and its partials.
      if (it == kPages.end()) return std::nullopt;
      return it->second;
    });
    // "saved" contains "<b>" on purpose, so that a notice shows whether the message is escaped.
    // The tests read these texts back literally.
    auto cat = config::NewI18nFS(
        l10n::testing::MapFS(std::map<std::string, std::string>{{"en.json", R"({"k": "the text", "common.error.server": "Something went wrong.",
                                        "error.page.title": "General heading", "notice.dismiss": "Dismiss",
                                        "error.page.forbidden_title": "Forbidden heading", "saved": "Saved <b>"})"},
                                                                 {"ar.json", R"({"k": "النص"})"}}),
        "en");
    ASSERT_TRUE(cat);
    l10n::InitI18n(*cat, "en");
    log_ = std::make_shared<testsupport::LogCapture>();
    // Kept before the output is replaced, since TearDown has to hand the same writer back.
    saved_log_ = logging::L().Output();
    logging::L().SetOutput(log_);
    server_ = std::make_unique<http::testing::TestServer>(
        http::Chain([this](http::ResponseWriter& w, http::Request& r) { Route(w, r); },
                    {&Recover, &BoostedNavigation}));
  }
  void TearDown() override {
    // The server goes first because its handler holds this fixture and reads the log, overlay and
    // catalogue that the following lines replace.
    server_.reset();
    logging::L().SetOutput(saved_log_);
    SetTemplateOverlayForTest(nullptr);
    ResetTemplateCacheForTest();
    // Drops the fake rules some tests install through PageRulesWith; harmless for those that
    // installed none.
    UsePageRules(nullptr);
    l10n::ResetI18nForTest();
  }

  // What the recovery layer does with a fault raised by a renderer.
  static http::Handler Recover(http::Handler next) {
    // next is captured by value because the returned handler outlives this call. Only RenderFault
    // is caught, and the "recovered: " prefix lets a test tell a raised fault from the renderer's
    // own "Something went wrong." answer, which has the same status 500.
    return [next](http::ResponseWriter& w, http::Request& r) {
      try {
        next(w, r);
      } catch (const RenderFault& f) {
        http::PlainError(w, "recovered: " + f.error().message(), 500);
      }
    };
  }

  // The amount is in minor units: 1250 comes out of the template's money function as £12.50. The
  // title also feeds the page-title header.
  static tmpl::Value PageData(std::string title) {
    return tmpl::Value(tmpl::Map{{"title", tmpl::Value(std::move(title))}, {"amount", tmpl::Value(int64_t{1250})}});
  }

  // Keeps what a handler writes.
  class Capture final : public http::ResponseWriter {
   public:
    http::Header& header() override { return h_; }
    // The status is dropped and status() reports 200 throughout, so a render that fails into a
    // Capture shows in its body alone.
    void WriteHeader(int) override {}
    Status Write(std::string_view b) override {
      body += b;
      return Ok();
    }
    Status Flush() override { return Ok(); }
    Status WriteFile(int, int64_t, int64_t) override { return Ok(); }
    // There is no connection behind this writer to hand over, so the request for one is answered
    // with an error.
    Result<std::unique_ptr<http::Conn>> Hijack() override { return Fail(Error("no connection")); }
    int status() const override { return 200; }
    std::string body;

   private:
    http::Header h_;
  };

  // Each render family through its handler, and the same set run with the
  // whole function table built for the request (the locale's table with the
  // request's functions written over it): "same" when every pair agrees to
  // the byte, else the first that differs.
  static std::string CompareLayers(http::Request& r) {
    // ResolveLocale may set the language cookie on the writer it is given. This throwaway one
    // takes it, so the answer of /layers carries no cookie from here.
    Capture resolving;
    std::string locale = l10n::ResolveLocale(resolving, r);
    auto data = PageData("Tea & Cake / Menu");
    std::vector<std::string> page_files(sharedTemplates().begin(), sharedTemplates().end());
    // The page goes in at index 1, straight after the layout and before the partials, giving 32
    // files. The /with route builds its list the same way.
    page_files.insert(page_files.begin() + 1, "ui/pages/test_page.html");
    auto whole = [&](std::string_view name, tmpl::FuncMap funcs, std::vector<std::string> files) {
      // A key must stand for one file list, and the calls below keep to that: "base" and "content"
      // come with page_files, "test_partial.html" with that single partial. The function table may
      // differ between calls under one key, because it is carried by the clone and not by the
      // cached set.
      auto set = ClonedTemplate(std::string("whole:") + std::string(name), std::string(BaseName(files.front())),
                                std::move(funcs), files);
      // Failures are returned as text, so the message itself turns up in the reported difference
      // instead of ending the request.
      if (!set) return "parse: " + set.error().message();
      auto out = set->ExecuteToString(name, data);
      return out ? *out : "execute: " + out.error().message();
    };
    // Each handler gets a fresh Capture but the same request, so its query, and with it the locale
    // and translate mode, is the one the whole table was built from.
    auto handler = [&](http::Handler h) {
      Capture c;
      h(c, r);
      return c.body;
    };
    const std::vector<std::string> partial_files{"ui/partials/test_partial.html"};
    auto layered = [&](Result<tmpl::Set> set) {
      if (!set) return "parse: " + set.error().message();
      auto out = set->ExecuteToString("test_partial.html", data);
      return out ? *out : "execute: " + out.error().message();
    };
    // Both sides of all six cases are rendered while this array is filled, before the first
    // comparison. got comes through the renderer or a layered set, want through the whole table.
    struct Case {
      const char* name;
      std::string got, want;
    } cases[] = {
        {"page", handler(Render("ui/pages/test_page.html", data)),
         whole("base", withHelpHref(BuildFuncsFor(locale), r), page_files)},
        {"block", handler(RenderBlock("ui/pages/test_page.html", "content", data)),
         whole("content", withHelpHref(BuildFuncsFor(locale), r), page_files)},
        {"partial", handler(RenderPartial("ui/partials/test_partial.html", data)),
         whole("test_partial.html", withTranslateMode(BuildFuncsFor(locale), &r), {"ui/partials/test_partial.html"})},
        {"caller's table", handler(RenderWith(page_files, FuncsFor(locale))("content", data)),
         whole("content", withHelpHref(BuildFuncsFor(locale), r), page_files)},
        {"request's layers", layered(RequestTemplate("layered:request", "test_partial.html", locale, r, partial_files)),
         whole("test_partial.html", withTranslateMode(withHelpHref(BuildFuncsFor(locale), r), &r), partial_files)},
        {"locale's layer", layered(LocaleTemplate("layered:locale", "test_partial.html", locale, {}, partial_files)),
         whole("test_partial.html", BuildFuncsFor(locale), partial_files)},
    };
    for (const auto& c : cases) {
      // An empty render counts as a difference, so two sides that both produced nothing do not
      // pass as equal.
      if (c.got == c.want && !c.got.empty()) continue;
      // With both ends given, mismatch stops at the end of the shorter text, so a text that is a
      // prefix of the other differs at its own length. at is therefore never past either end, and
      // neither substr below can throw.
      size_t at = std::mismatch(c.got.begin(), c.got.end(), c.want.begin(), c.want.end()).first - c.got.begin();
      // Starts up to 60 bytes before the difference without going below zero: at 200 the excerpt
      // covers bytes 140 to 259, at 25 it starts from 0.
      size_t from = at > 60 ? at - 60 : 0;
      return fmt::format("{} differs at byte {}:\n{}\n---\n{}", c.name, at, c.got.substr(from, 120),
                         c.want.substr(from, 120));
    }
    return "same";
  }

  // Render, RenderBlock, RenderPartial and RenderWith's renderer return handlers, which are called
  // here at once with (w, r); RenderPartialKept, RenderError, RenderNotice and RefuseText write
  // directly. Unlisted paths end in NotFound.
  void Route(http::ResponseWriter& w, http::Request& r) {
    const std::string& p = r.path();
    if (p == "/page") {
      auto data = PageData("Tea & Cake / Menu");
      // Asked before anything is written, because the call also adds to the Vary header, which
      // both branches need.
      if (IsFragmentSwap(w, r)) {
        RenderBlock("ui/pages/test_page.html", "content", data)(w, r);
      } else {
        // Spelt with backslashes and the web prefix on purpose. It reduces to the path used in the
        // branch above, and the count of one parse in the first test depends on both spellings
        // reaching the same cached set.
        Render("web\\ui\\pages\\test_page.html", data)(w, r);
      }
    } else if (p == "/long") {
      // 90000 bytes of title take the page past 64 KiB while it still fits the 262144-byte page
      // buffer.
      Render("ui/pages/test_page.html", PageData(std::string(90000, 't')))(w, r);
    } else if (p == "/fails") {
      Render("ui/pages/test_fails.html", PageData("x"))(w, r);
    } else if (p == "/big") {
      // Each row renders to 24 bytes, "<p>" and "</p>" around 17 characters, so the rows come to
      // 720000 bytes. The buffer of 262144 is outgrown before 11000 rows, long before the failing
      // req at the end.
      std::vector<std::string> rows(30000, "a row of the page");
      Render("ui/pages/test_big.html", tmpl::Value(tmpl::Map{{"rows", tmpl::Value(std::move(rows))}}))(w, r);
    } else if (p == "/broken") {
      Render("ui/pages/test_broken.html", PageData("x"))(w, r);
    } else if (p == "/missing") {
      Render("ui/pages/no_such_page.html", PageData("x"))(w, r);
    } else if (p == "/partial") {
      RenderPartial("ui/partials/test_partial.html", PageData("Partial"))(w, r);
    } else if (p == "/with") {
      std::vector<std::string> files(sharedTemplates().begin(), sharedTemplates().end());
      files.insert(files.begin() + 1, "ui/pages/test_page.html");
      RenderWith(files, FuncsFor("en"))(r.query().Get("name"), PageData("With"))(w, r);
    } else if (p == "/layers") {
      // A failed write shows in what the test's client reads.
      (void)w.Write(CompareLayers(r));
    } else if (p == "/locale") {
      // Runs before the other lookups so that the string below shows the request after resolving.
      // LocaleOverride reports the choice the request itself brought: for a first visit with
      // ?lang=fa it is still "-", although the answer sets the cookie.
      std::string resolved = l10n::ResolveLocale(w, r);
      auto remembered = l10n::LocaleOverride(r);
      // A failed write shows in what the test's client reads.
      (void)w.Write(resolved + "|" + l10n::RequestLocale(r) + "|" + remembered.value_or("-") + "|" + l10n::queryBannerKey(r, "err"));
    } else if (p == "/login") {
      tmpl::Map data{{"firstBoot", tmpl::Value(r.query().Get("first") == "1")},
                     {"errKey", tmpl::Value(std::string(r.query().Get("err")))},
                     {"next", tmpl::Value(std::string("/"))}};
      // The login page is a whole document of its own rather than a "content" block, so it is
      // rendered as a single file without the layout.
      RenderPartial("ui/pages/login.html", tmpl::Value(std::move(data)))(w, r);
    } else if (p == "/kept") {
      std::string title(r.query().Get("title"));
      // The same fields feed both branches, which is what makes their answers comparable. The
      // title does not appear in the partial's body, but it decides the page-title header, so it
      // has to be among the fields that identify a kept render.
      DataField fields[] = {
          {"title", tmpl::Value(title)},
          {"errKey", tmpl::Value(std::string(r.query().Get("err")))},
          {"next", tmpl::Value(std::string(r.query().Get("next")))},
      };
      // fresh=1 builds the table and goes through RenderPartial, giving the reference answer that
      // kept bytes are measured against.
      if (r.query().Get("fresh") == "1") {
        tmpl::Map data;
        for (const auto& f : fields) data.emplace(std::string(f.name), f.value);
        RenderPartial("ui/partials/test_kept.html", tmpl::Value(std::move(data)))(w, r);
      } else {
        RenderPartialKept(w, r, "ui/partials/test_kept.html", fields);
      }
    } else if (p == "/forbidden") {
      RenderError(w, r, 403, "k");
    } else if (p == "/gone") {
      RenderError(w, r, 404, "k");
    } else if (p == "/crash") {
      RenderError(w, r, 500, "k", Error("disk on fire"));
    } else if (p == "/notice") {
      // Extras are written as they stand, so the ampersand is already escaped here. The notice
      // puts a space before each one.
      tmpl::HTML extras[] = {{"<code>a&amp;b</code>"}, {"(3)"}};
      RenderNotice(w, "en", r.query().Get("kind"), "saved", extras);
    } else if (p == "/refuse") {
      RefuseText(w, "not allowed here", 409);
    } else if (p == "/no-content") {
      w.WriteHeader(204);
    } else if (p == "/redirect") {
      w.header().Set("Location", "/page");
      w.WriteHeader(303);
    } else if (p == "/redirect-html") {
      // A redirect that declares HTML. Together with /redirect it shows that the content type, not
      // the status, decides about retargeting.
      w.header().Set("Content-Type", "text/html; charset=utf-8");
      w.WriteHeader(303);
    } else if (p == "/json") {
      http::WriteJSON(w, 200, nlohmann::json{{"a", 1}});
    } else if (p == "/status-first") {
      // The status is given before any content type, so the navigation layer can tell that this is
      // HTML only from the body that follows.
      w.WriteHeader(200);
      // A failed write shows in what the test's client reads.
      (void)w.Write("<!DOCTYPE html><html><body>late type</body></html>");
    } else if (p == "/not-found-empty") {
      w.WriteHeader(404);
    } else {
      http::NotFound(w, r);
    }
  }

  // Makes a new client for each call, so cookies from one answer do not reach the next; a test
  // that wants one sends it as a header.
  Reply Get(const std::string& path, std::vector<std::string> headers = {}) {
    http::testing::CurlClient c;
    auto res = c.Do("GET", server_->url(path), {}, std::move(headers));
    Reply out{res.status, res.body, {}};
    size_t start = 0;
    while (start < res.headers.size()) {
      size_t end = res.headers.find("\r\n", start);
      // A last line without CRLF runs to the end of the text. start then lands two past the end,
      // which finishes the loop.
      if (end == std::string::npos) end = res.headers.size();
      std::string line = res.headers.substr(start, end - start);
      start = end + 2;
      size_t colon = line.find(':');
      // Skips the status line, such as "HTTP/1.1 200 OK", and the blank line that closes the
      // headers.
      if (colon == std::string::npos) continue;
      std::string name = line.substr(0, colon);
      // tolower is undefined for negative values, which a plain char above 127 may be, hence the
      // cast to unsigned char first.
      for (char& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      // In "Vary: HX-Request" the colon is at 4 and the value starts at 6. A value of nothing but
      // spaces finds no start and is stored as "".
      size_t v = line.find_first_not_of(' ', colon + 1);
      out.headers.emplace(name, v == std::string::npos ? "" : line.substr(v));
    }
    return out;
  }

  std::shared_ptr<testsupport::LogCapture> log_;
  std::shared_ptr<logging::Writer> saved_log_;
  std::unique_ptr<http::testing::TestServer> server_;
};

TEST_F(Rendering, FullPageFragmentOrShellNavigationByRequestHeaders) {
  enum Shape { kFull, kFragment };
  struct Case {
    const char* name;
    std::vector<std::string> headers;
    Shape shape;
    // Kept apart from the shape, because a plain load and a history restore are full pages too but
    // must not be retargeted.
    bool retargeted;
  };
  const Case cases[] = {
      {"plain load", {}, kFull, false},
      {"htmx swap", {"HX-Request: true"}, kFragment, false},
      {"htmx swap, any case", {"HX-Request: TRUE"}, kFragment, false},
      {"history restore", {"HX-Request: true", "HX-History-Restore-Request: true"}, kFull, false},
      {"shell navigation", {"HX-Request: true", "HX-Boosted: true", "CV-Shell-Nav: 1"}, kFull, true},
      {"boost of a dialog form", {"HX-Request: true", "HX-Boosted: true"}, kFragment, false},
      {"shell flag spelt wrong", {"HX-Request: true", "HX-Boosted: true", "CV-Shell-Nav: true"}, kFragment, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = Get("/page", c.headers);
    EXPECT_EQ(r.status, 200);
    // One address answers with two shapes, so both must tell caches that HX-Request chose between
    // them.
    EXPECT_NE(r.All("vary").find("HX-Request"), std::string::npos);
    EXPECT_NE(r.body.find(R"(<section data-testid="test-content"><h1>Tea &amp; Cake / Menu</h1>£12.50</section>)"),
              std::string::npos)
        << r.body;
    if (c.shape == kFull) {
      EXPECT_TRUE(r.body.starts_with("<!DOCTYPE html>")) << r.body.substr(0, 80);
      EXPECT_EQ(r.Header("content-type"), "text/html; charset=utf-8");
      EXPECT_NE(r.body.find(R"(<div id="cv-page" hx-boost="true" hx-history-elt hx-history="false">)"),
                std::string::npos);
      EXPECT_NE(r.body.find(R"(<meta name="cv-shell" content=")"), std::string::npos);
      EXPECT_NE(r.body.find(R"(data-testid="nav-till")"), std::string::npos);
      // A full page has its own title element; the header is for a fragment, which has none.
      EXPECT_EQ(r.Header("x-cv-page-title"), "");
    } else {
      EXPECT_TRUE(r.body.starts_with("<section")) << r.body.substr(0, 80);
      // Encoded as a path segment: spaces become %20 and "/" becomes %2F, while "&" is allowed
      // there and stays.
      EXPECT_EQ(r.Header("x-cv-page-title"), "Tea%20&%20Cake%20%2F%20Menu");
    }
    if (c.retargeted) {
      EXPECT_EQ(r.Header("hx-retarget"), "#cv-page");
      EXPECT_EQ(r.Header("hx-reselect"), "#cv-page");
      EXPECT_EQ(r.Header("hx-reswap"), "outerHTML show:window:top transition:true");
      EXPECT_NE(r.All("vary").find("CV-Shell-Nav"), std::string::npos);
    } else {
      EXPECT_EQ(r.Header("hx-retarget"), "");
      EXPECT_EQ(r.All("vary").find("CV-Shell-Nav"), std::string::npos);
    }
  }
  // One parse served every request, fragments and full pages alike.
  EXPECT_EQ(TemplateParsesForTest(), 1);
}

TEST_F(Rendering, BoostedNavigationRetargetsOnlyHTMLAnswers) {
  const std::vector<std::string> nav = {"HX-Request: true", "HX-Boosted: true", "CV-Shell-Nav: 1"};
  struct Case {
    const char* path;
    long status;
    bool retargeted;
  };
  const Case cases[] = {
      {"/no-content", 204, false},      {"/redirect", 303, false},     {"/redirect-html", 303, true},
      {"/json", 200, false},            {"/status-first", 200, true},  {"/not-found-empty", 404, false},
      {"/forbidden", 403, true},        {"/refuse", 409, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    Reply r = Get(c.path, nav);
    EXPECT_EQ(r.status, c.status);
    // Comparing two booleans checks both directions: a retarget that is missing and one that
    // should not be there.
    EXPECT_EQ(r.Header("hx-retarget") == "#cv-page", c.retargeted);
    EXPECT_EQ(r.Header("hx-reswap").empty(), !c.retargeted);
  }
  // The body decided the type here, so this checks that the bytes looked at were passed on whole
  // and that the type was filled in.
  Reply late = Get("/status-first", nav);
  EXPECT_EQ(late.Header("content-type"), "text/html; charset=utf-8");
  EXPECT_EQ(late.body, "<!DOCTYPE html><html><body>late type</body></html>");
}

TEST_F(Rendering, ErrorPagesAreFullShellPages) {
  Reply forbidden = Get("/forbidden");
  EXPECT_EQ(forbidden.status, 403);
  EXPECT_EQ(forbidden.Header("cache-control"), "no-store");
  EXPECT_NE(forbidden.body.find("Forbidden heading"), std::string::npos);
  // The forbidden heading has to replace the general one, not stand beside it.
  EXPECT_EQ(forbidden.body.find("General heading"), std::string::npos);
  EXPECT_NE(forbidden.body.find(R"(<p class="error-message">the text</p>)"), std::string::npos);
  EXPECT_NE(forbidden.body.find(R"(<meta name="cv-shell")"), std::string::npos);
  EXPECT_NE(forbidden.body.find(R"(data-testid="nav-rail")"), std::string::npos);

  Reply gone = Get("/gone");
  EXPECT_EQ(gone.status, 404);
  EXPECT_NE(gone.body.find("General heading"), std::string::npos);

  Reply crash = Get("/crash");
  EXPECT_EQ(crash.status, 500);
  EXPECT_EQ(crash.body.find("disk on fire"), std::string::npos);  // the cause is logged, never shown

  std::string log = log_->text();
  // The newline right after the status shows that nothing follows it when no error was given; the
  // 500 below carries its cause after a colon.
  EXPECT_NE(log.find("[INFO] [page-error] GET /forbidden 403\n"), std::string::npos) << log;
  EXPECT_NE(log.find("[INFO] [page-error] GET /gone 404\n"), std::string::npos) << log;
  EXPECT_NE(log.find("[ERROR] [page-error] GET /crash 500: disk on fire\n"), std::string::npos) << log;
}

TEST_F(Rendering, TemplateFailuresAnswerACleanServerError) {
  Reply fails = Get("/fails");
  EXPECT_EQ(fails.status, 500);
  // The template had already produced "<p>before</p>" when it failed. That text was still in the
  // buffer, so it could be thrown away and the status set to 500.
  EXPECT_EQ(fails.body, "Something went wrong.\n");  // no half page, no template internals
  EXPECT_EQ(fails.Header("content-type"), "text/plain; charset=utf-8");
  EXPECT_NE(log_->text().find(R"(req: required key "missing" is missing from the dict)"), std::string::npos);

  // A page past the buffer is already on its way: its status stays, the message follows.
  Reply big = Get("/big");
  EXPECT_EQ(big.status, 200);
  EXPECT_GT(big.body.size(), kPageBufferBytes);
  EXPECT_TRUE(big.body.ends_with("\nSomething went wrong.\n"));

  // Templates that do not parse raise a fault for the recovery layer, every time: nothing is cached.
  int before = TemplateParsesForTest();
  // The second round would answer differently if a failed parse had left anything in the cache.
  for (int i = 0; i < 2; ++i) {
    Reply broken = Get("/broken");
    EXPECT_EQ(broken.status, 500);
    EXPECT_NE(broken.body.find(R"(recovered: template: test_broken.html:1: function "no_such_function" not defined)"),
              std::string::npos)
        << broken.body;
    Reply missing = Get("/missing");
    EXPECT_EQ(missing.status, 500);
    EXPECT_NE(missing.body.find("no_such_page.html: file does not exist"), std::string::npos) << missing.body;
  }
  EXPECT_EQ(TemplateParsesForTest(), before);
}

// A whole page held to its end leaves with its length, however long (the
// sale screen is 75 to 80 KB); one that outgrew the buffer, a fragment and a
// failed page's message keep the framing that lets more follow.
TEST_F(Rendering, WholePagesCarryTheirLengthStreamedOnesDoNot) {
  struct Case {
    const char* name;
    std::string path;
    std::vector<std::string> headers;
    bool length;
  };
  const Case cases[] = {
      {"a page", "/page", {}, true},
      {"a page over 64 KiB", "/long", {}, true},
      {"a fragment", "/page", {"HX-Request: true"}, false},
      {"a page past the buffer", "/big", {}, false},
  };
  for (const Case& c : cases) {
    Reply r = Get(c.path, c.headers);
    EXPECT_EQ(r.status, 200) << c.name;
    if (c.length) {
      EXPECT_EQ(r.Header("content-length"), std::to_string(r.body.size())) << c.name;
      EXPECT_EQ(r.Header("transfer-encoding"), "") << c.name;
      EXPECT_TRUE(r.body.ends_with("</html>\n") || r.body.ends_with("</html>")) << c.name;
    } else if (r.body.size() > 4096) {
      EXPECT_EQ(r.Header("content-length"), "") << c.name;
      EXPECT_EQ(r.Header("transfer-encoding"), "chunked") << c.name;
    }
  }
  EXPECT_GT(Get("/long").body.size(), size_t{90000});
}

TEST_F(Rendering, PartialsKeepTheBaseDefaults) {
  // The parts are helpHref, backHref (empty), windowtoggle, allowed and the text of "k".
  EXPECT_EQ(Get("/partial").body, "/help||false|true|the text");
  testing::PageRulesWith(
      [&](testing::FakePageRules& f) { f.allowed = [](const http::Request&, std::string_view) { return true; }; });
  // Drops the set parsed by the first request, so the second is rendered from one made after the
  // rules were installed.
  ResetTemplateCacheForTest();
  Reply r = Get("/partial");
  // With rules installed, allowed answers false although the fake would say true: a lone partial
  // carries the locale's functions only, so the request's rules are not asked.
  EXPECT_EQ(r.body, "/help||false|false|the text");
  EXPECT_EQ(r.Header("x-cv-page-title"), "Partial");
}

TEST_F(Rendering, RenderWithServesAnyTemplateOfItsList) {
  Reply content = Get("/with?name=content");
  EXPECT_TRUE(content.body.starts_with("<section")) << content.body;
  EXPECT_EQ(content.Header("x-cv-page-title"), "With");
  Reply base = Get("/with?name=base");
  EXPECT_TRUE(base.body.starts_with("<!DOCTYPE html>"));
  EXPECT_EQ(base.Header("x-cv-page-title"), "");
  Reply unknown = Get("/with?name=nothing");
  // An unknown name is a failure on the server's side, not a 404, since the page's address itself
  // was found.
  EXPECT_EQ(unknown.status, 500);
}

// A page's set parses the shared partials its own templates call, not every
// screen's: a shared partial nothing of the page calls is not even read as
// a template there. A page asked for such a partial's template by name gets
// its whole set.
TEST_F(Rendering, APageParsesOnlyTheSharedPartialsItCalls) {
  // Replaces the fixture's whole overlay, so it must serve kPages itself as well. basket is copied
  // into the inner function, which outlives this call, and the cache is emptied because a set's
  // key does not change with the contents of its files.
  auto overlay = [](std::string basket) {
    SetTemplateOverlayForTest([basket](std::string_view path) -> std::optional<std::string> {
      if (path == "ui/partials/basket.html") return basket;
      if (path == "ui/partials/tour.html") return std::string(R"({{define "tour"}}<p>the tour</p>{{end}})");
      auto it = kPages.find(path);
      if (it == kPages.end()) return std::nullopt;
      return it->second;
    });
    ResetTemplateCacheForTest();
  };
  // An unknown function fails as soon as a template is parsed, so this partial works as a
  // tripwire: a page that parsed it would answer 500.
  overlay(R"({{define "basket"}}{{no_such_function}}{{end}})");
  for (const char* path : {"/page", "/with?name=content", "/forbidden"}) {
    SCOPED_TRACE(path);
    Reply page = Get(path);
    // Compared with 500 rather than 200 because /forbidden answers 403.
    EXPECT_NE(page.status, 500);
    EXPECT_EQ(page.body.find("no_such_function"), std::string::npos) << page.body;
  }
  // Asking for "basket" by name needs the whole set, so the broken partial is now parsed and the
  // same file list that served "content" fails.
  Reply whole = Get("/with?name=basket");
  EXPECT_EQ(whole.status, 500);
  EXPECT_NE(log_->text().find(R"(function "no_such_function" not defined)"), std::string::npos) << log_->text();

  overlay(R"({{define "basket"}}<p>a basket</p>{{end}})");
  EXPECT_EQ(Get("/with?name=tour").body, "<p>the tour</p>");
  EXPECT_EQ(Get("/with?name=basket").body, "<p>a basket</p>");
  EXPECT_NE(Get("/page").body.find("test-content"), std::string::npos);
}

TEST_F(Rendering, NoticesAndRefusals) {
  // The message comes from the catalogue and is escaped; the extras after it are not escaped
  // again. An error notice has the role "alert", a success one "status".
  EXPECT_EQ(Get("/notice?kind=error").body,
            R"(<div class="pos-notice error" role="alert"><span class="notice-text">Saved &lt;b&gt; <code>a&amp;b</code> (3)</span><button type="button" class="notice-dismiss" aria-label="Dismiss">✕</button></div>)");
  EXPECT_NE(Get("/notice?kind=success").body.find(R"(<div class="pos-notice success" role="status">)"),
            std::string::npos);
  Reply refused = Get("/refuse");
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(refused.Header("x-cv-response"), "refused");
  EXPECT_EQ(refused.Header("x-content-type-options"), "nosniff");
  EXPECT_EQ(refused.body, "not allowed here\n");
}

TEST_F(Rendering, RequestLocaleFromTheAddressAndTheRememberedChoice) {
  // Of two lang values the first wins. The choice is remembered for 31536000 seconds, which is 365
  // days.
  Reply chosen = Get("/locale?lang=fa&lang=tr&err=k");
  EXPECT_EQ(chosen.body, "fa|fa|-|k");
  EXPECT_EQ(chosen.All("set-cookie"), "cv_lang=fa|en|0; Path=/; Max-Age=31536000");
  // The first of two cookies with the same name wins, and no new one is set. An err value that is
  // not an accepted key becomes the general error key, so text from the address does not reach the
  // page.
  Reply next = Get("/locale?err=evil.text", {"Cookie: cv_lang=fa|en|0; cv_lang=tr|en|0"});
  EXPECT_EQ(next.body, "fa|fa|fa|common.error.server");
  EXPECT_EQ(next.All("set-cookie"), "");
  // The middle part of the cookie decides whether it still counts: "en" above was honoured, "tr"
  // here is not, and the locale falls back to en.
  Reply stale = Get("/locale", {"Cookie: cv_lang=fa|tr|0"});
  EXPECT_EQ(stale.body, "en|en|-|");
}

// A render runs the locale's shared table with only the request's own
// functions written over it; the bytes are those of the whole table built
// for the request, in a left-to-right and a right-to-left locale, with
// translate mode off and on.
TEST_F(Rendering, SharedLocaleTablesRenderTheBytesOfTheWholeTable) {
  testing::PageRulesWith([&](testing::FakePageRules& f) {
    // Translate mode follows the query, so one installed rule serves requests with and without it.
    f.translate_mode = [](const http::Request& r) { return r.query().Get("tm") == "1"; };
  });
  for (const char* target : {"/layers?lang=en", "/layers?lang=ar", "/layers?lang=en&tm=1", "/layers?lang=ar&tm=1"}) {
    SCOPED_TRACE(target);
    auto got = Get(target);
    EXPECT_EQ(got.status, 200);
    EXPECT_EQ(got.body, "same");
  }
  UsePageRules(nullptr);
  // en is asked for again after ar, so a table that ar had overwritten would show here as the
  // wrong direction.
  for (auto [lang, dir] : {std::pair{"en", "dir=\"ltr\""}, {"ar", "dir=\"rtl\""}, {"en", "dir=\"ltr\""}}) {
    EXPECT_NE(Get(std::string("/page?lang=") + lang).body.find(dir), std::string::npos) << "each locale its own table";
  }
}

// The texts and icons of a locale are written into its sets once; every page
// family answers the bytes it answers without that, with the program's own
// catalogue, in a left-to-right and a right-to-left locale, in translate mode
// too, and a shop's own text or a new display value shows on the very next
// render.
TEST_F(Rendering, FoldedLocaleTextsRenderTheSameBytes) {
  // Uses the catalogue built into the program instead of the fixture's few keys, so that whole
  // pages are compared with their real texts.
  auto cat = config::NewI18nFS(*config::EmbeddedFS("locales"), "en");
  ASSERT_TRUE(cat);
  l10n::InitI18n(*cat, "en");
  testing::PageRulesWith([&](testing::FakePageRules& f) {
    f.translate_mode = [](const http::Request& r) { return r.query().Get("tm") == "1"; };
  });
  struct Page {
    const char* target;
    std::vector<std::string> headers;
  } pages[] = {
      {"/page", {}},
      {"/page", {"HX-Request: true"}},
      {"/partial", {}},
      {"/forbidden", {}},
      {"/crash", {}},
      {"/login?first=1", {}},
      {"/login?err=auth.error.locked", {}},
      {"/login?tm=1", {}},
  };
  // Gives 16 entries, the eight pages in en and then in ar, so an entry's index is the page's own
  // plus 8 for ar. The target and status stand in front of each body, which compares the status
  // too and names the page in a failure.
  auto all = [&] {
    std::vector<std::string> bodies;
    for (const char* lang : {"en", "ar"}) {
      for (const Page& page : pages) {
        std::string target = std::string(page.target) + (std::strchr(page.target, '?') ? "&" : "?") + "lang=" + lang;
        Reply got = Get(target, page.headers);
        bodies.push_back(target + " " + std::to_string(got.status) + "\n" + got.body);
      }
    }
    return bodies;
  };
  // The first pass parses the sets, the second runs on what the first left in the cache.
  std::vector<std::string> folded = all(), again = all();
  SetTemplateFoldingForTest(false);
  // Sets already in the cache have their texts folded in, so turning folding off shows nothing
  // until they are parsed again.
  ResetTemplateCacheForTest();
  std::vector<std::string> plain = all();
  // Turned back on before the ASSERT below, which leaves the test when it fails. TearDown does not
  // restore this switch.
  SetTemplateFoldingForTest(true);
  ResetTemplateCacheForTest();
  UsePageRules(nullptr);
  ASSERT_EQ(folded.size(), plain.size());
  for (size_t i = 0; i < plain.size(); ++i) {
    EXPECT_EQ(folded[i], plain[i]);
    EXPECT_EQ(again[i], plain[i]) << "from the kept fold";
  }
  // Entries 5 and 13 are /login?first=1 in en and ar; this guards against two equal but useless
  // answers.
  EXPECT_NE(plain[5].find("<html"), std::string::npos) << plain[5];
  EXPECT_NE(plain[13].find(std::string(l10n::T("ar", "auth.sign_in"))), std::string::npos);

  // A constant key and one the page is given.
  const std::string target = "/login?lang=ar&err=auth.error.locked";
  Reply before = Get(target);
  (*cat)->SetShopOverrides({{"ar", {{"auth.sign_in", "ادخل & <هنا>"}, {"auth.error.locked", "انتظر"}}}});
  // The cache is not reset in between: the override itself has to make the folded text stale. Its
  // "&" and "<" also show that a folded text is escaped like any other.
  Reply after = Get(target);
  EXPECT_EQ(before.body.find("ادخل"), std::string::npos);
  EXPECT_NE(after.body.find("ادخل &amp; &lt;هنا&gt;"), std::string::npos) << after.body;
  EXPECT_NE(after.body.find("انتظر"), std::string::npos);
  EXPECT_EQ(Get("/login?lang=en&err=auth.error.locked").body.find("ادخل"), std::string::npos) << "only the locale's own text";
  (*cat)->SetShopOverrides({});
  EXPECT_EQ(Get(target).body, before.body);

  // So does a display value the page layer publishes.
  InitEffectsLevel("balanced");
  EXPECT_NE(Get(target).body.find(R"(data-fx="balanced")"), std::string::npos);
  // "full" is the level the earlier pages were rendered with. TearDown does not reset it, so the
  // test puts it back.
  InitEffectsLevel("full");
  EXPECT_EQ(Get(target).body, before.body);
}

// A kept partial answers the bytes a fresh render answers, headers
// included, and is made again as soon as anything it was made of moves: its
// data, the locale, a text, a display value, the answer of a function it
// called, the templates themselves. In translate mode nothing is kept.
TEST_F(Rendering, KeptPartialsAreTheFreshBytesUntilWhatTheyReadChanges) {
  auto cat = config::NewI18nFS(
      l10n::testing::MapFS(std::map<std::string, std::string>{
          {"en.json", R"({"k": "the text", "auth.error.locked": "Wait a minute"})"}, {"ar.json", R"({"k": "النص"})"}}),
      "en");
  ASSERT_TRUE(cat);
  l10n::InitI18n(*cat, "en");
  // An asset the page names the version of, in a data folder of its own.
  const auto data_dir = std::filesystem::temp_directory_path() / ("cv-kept-" + std::to_string(::getpid()));
  std::filesystem::create_directories(data_dir / "public/assets");
  std::ofstream(data_dir / "public/assets/tea.png") << "tea";
  const auto tea = data_dir / "public/assets/tea.png";
  // Remembered so that undoing the change gives the file its old version again, and with it the
  // exact bytes of the first render.
  const std::filesystem::file_time_type tea_time = std::filesystem::last_write_time(tea);
  paths::SetDataDir(data_dir.string());
  // A version moves for a page once the second it was read in is over.
  auto version_moves = [&](std::filesystem::file_time_type to) {
    // The stamp is read before the file's time is changed, and the loop then waits until its
    // second has moved on. Without the wait the next request could still be given the version read
    // earlier in that second.
    const AssetVersionsStamp before = assetVersionsStamp();
    std::filesystem::last_write_time(tea, to);
    while (assetVersionsStamp().second == before.second) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  };
  // The page twice, kept, and as a fresh render gives it: all three must agree.
  auto page = [&](const std::string& query) {
    Reply first = Get("/kept?" + query);
    // Read after the first request, which may or may not itself be served from kept bytes. From
    // here the second request must add exactly one and the fresh one nothing.
    uint64_t served = KeptRendersServedForTest();
    Reply kept = Get("/kept?" + query);
    Reply fresh = Get("/kept?fresh=1&" + query);
    EXPECT_EQ(KeptRendersServedForTest(), served + 1) << query << ": the second answer was kept";
    EXPECT_EQ(kept.body, fresh.body) << query;
    EXPECT_EQ(first.body, fresh.body) << query;
    // Kept answers must repeat the headers too, not just the body.
    EXPECT_EQ(kept.Header("x-cv-page-title"), fresh.Header("x-cv-page-title")) << query;
    EXPECT_EQ(kept.Header("content-type"), fresh.Header("content-type")) << query;
    return kept.body;
  };

  const std::string plain = page("title=Sign+in");
  // The empty place between the two bars is errKey: no err was given, so the template's condition
  // wrote nothing.
  EXPECT_NE(plain.find("the text||"), std::string::npos) << plain;
  EXPECT_EQ(Get("/kept?title=Sign+in").Header("x-cv-page-title"), "Sign%20in");
  std::set<std::string> bodies{plain};
  for (const char* query : {"lang=ar", "err=auth.error.locked", "next=kiosk", "next=kiosk&err=auth.error.locked"}) {
    // insert reports false for a body already in the set, so all five pages have to differ from
    // each other. One kept under too narrow a key would show up as a repeat.
    EXPECT_TRUE(bodies.insert(page(query)).second) << query << " answers a page of its own";
  }
  EXPECT_EQ(page("title=Sign+in"), plain) << "kept beside the others";

  struct Change {
    const char* what;
    // undo has to restore exactly what plain was made from, because the loop compares with plain
    // after it and the next change starts from there.
    std::function<void()> make, undo;
  } changes[] = {
      {"a text", [&] { (*cat)->SetShopOverrides({{"en", {{"k", "our own text"}}}}); },
       [&] { (*cat)->SetShopOverrides({}); }},
      {"a display value", [] { InitEffectsLevel("balanced"); }, [] { InitEffectsLevel("full"); }},
      {"a function's answer", [] { PublishPendingPluginUpdates({.count = 2}); },
       [] { PublishPendingPluginUpdates({}); }},
      {"an asset's version", [&] { version_moves(tea_time - std::chrono::hours(48)); },
       [&] { version_moves(tea_time); }},
      {"the templates", [] {
         // Serves just this partial; other paths come from the program's own templates.
         SetTemplateOverlayForTest([](std::string_view path) -> std::optional<std::string> {
           if (path == "ui/partials/test_kept.html") return R"({{define "test_kept.html"}}<p>reloaded</p>{{end}})";
           return std::nullopt;
         });
         // Replacing the overlay does not touch sets already parsed, so the cache has to be
         // emptied in both directions.
         ResetTemplateCacheForTest();
       },
       [] {
         SetTemplateOverlayForTest([](std::string_view path) -> std::optional<std::string> {
           auto it = kPages.find(path);
           if (it == kPages.end()) return std::nullopt;
           return it->second;
         });
         ResetTemplateCacheForTest();
       }},
  };
  for (const auto& c : changes) {
    SCOPED_TRACE(c.what);
    c.make();
    // page also compares with a fresh render, so stale bytes fail there as well as here.
    EXPECT_NE(page("title=Sign+in"), plain);
    c.undo();
    EXPECT_EQ(page("title=Sign+in"), plain);
  }

  testing::PageRulesWith([&](testing::FakePageRules& f) {
    f.translate_mode = [](const http::Request& r) { return r.query().Get("tm") == "1"; };
  });
  uint64_t served = KeptRendersServedForTest();
  // The first of the two would fill the store and the second be served from it if translate mode
  // were kept; the unchanged counter rules out both.
  Reply marked = Get("/kept?tm=1"), again = Get("/kept?tm=1");
  EXPECT_EQ(KeptRendersServedForTest(), served) << "translate mode renders afresh";
  EXPECT_EQ(again.body, Get("/kept?fresh=1&tm=1").body);
  EXPECT_NE(marked.body.find("|true|"), std::string::npos) << marked.body;
  // Asked without tm while the rules are still installed, so translate mode is off for this
  // request and the earlier bytes must still be valid.
  EXPECT_EQ(page("title=Sign+in"), plain) << "and leaves the kept page as it was";
  UsePageRules(nullptr);
  // The program is pointed away from the folder before the folder is deleted.
  paths::SetDataDir("");
  std::filesystem::remove_all(data_dir);
}

TEST(RenderPaths, WebPrefixAndSeparators) {
  // The backslashes are turned first, which is why "web\" counts as the prefix.
  EXPECT_EQ(stripWebPrefix("web\\ui\\pages\\a.html"), "ui/pages/a.html");
  // One prefix goes and no more, so a folder that is itself called web stays reachable. In the
  // next case web is not at the front and is left alone.
  EXPECT_EQ(stripWebPrefix("web/web/x"), "web/x");
  EXPECT_EQ(stripWebPrefix("ui/web/x"), "ui/web/x");
  std::vector<std::string> in = {"web/a", "b\\c"};
  EXPECT_EQ(stripWebPrefixes(in), (std::vector<std::string>{"a", "b/c"}));
  // The layout and 30 partials. Changing the shared list means changing these three checks with
  // it.
  EXPECT_EQ(sharedTemplates().size(), 31u);
  EXPECT_EQ(sharedTemplates().front(), "ui/layouts/base.html");
  EXPECT_EQ(sharedTemplates().back(), "ui/partials/about_notes.html");
}

}  // namespace
}  // namespace cv::render
