#pragma once
// Page rendering over the templates built into the program. A full page is
// the layout "ui/layouts/base.html" around one page file (which defines
// "content") and the 30 shared partials; an htmx swap gets the page's
// "content" block, one partial or another named block. Parsed sets are cached
// for the life of the process under a key that stands for one file list, and
// every render executes a clone that carries the request's own function table
// (funcs.h). A page is rendered into a buffer first (up to 256 KiB, then it
// streams), so a template failure is answered with a clean 500 instead of half
// a page under status 200. Safe from any thread.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "platform/http/response.h"
#include "platform/template/template.h"

namespace cv::render {

// Raised out of a handler when a page's templates cannot be parsed, for the
// recovery layer to answer with its server-error text. Nothing has been
// written when it is raised.
class RenderFault : public std::runtime_error {
 public:
  explicit RenderFault(const Error& e) : std::runtime_error(e.message()), error_(e) {}
  const Error& error() const { return error_; }

 private:
  Error error_;
};

// The bytes a page may take before it starts streaming.
inline constexpr size_t kPageBufferBytes = 256 * 1024;

// Backslashes become "/" and one leading "web/" goes, so callers may build
// paths with the platform's separator.
std::string stripWebPrefix(std::string_view path);
std::vector<std::string> stripWebPrefixes(std::span<const std::string> paths);

// The layout and the 30 shared partials, in the order a full page is parsed with.
std::span<const std::string> sharedTemplates();

// The full page: the layout's "base" with the page's "content".
http::Handler Render(std::string page_path, tmpl::Value data);
// One named template of the full page's set (normally "content"), with the
// page-title header for the panel it lands in.
http::Handler RenderBlock(std::string page_path, std::string block, tmpl::Value data);
// One partial file on its own, with the locale's functions only.
http::Handler RenderPartial(std::string partial_path, tmpl::Value data);
// One entry of a kept partial's data.
struct DataField {
  std::string_view name;
  tmpl::Value value;
};
// RenderPartial written at once, with the table of fields (distinct names)
// as its data, answered from the bytes of its last render with the same
// fields in the same locale while nothing that render read has changed
// (kept.h says what is checked); the table is only built when the partial
// runs. Whatever only this request may see must be among the fields. A
// render in translate mode is never kept.
void RenderPartialKept(http::ResponseWriter& w, http::Request& r, std::string_view partial_path,
                       std::span<const DataField> data);
// Any named template of a caller-chosen file list, with a caller-built table.
using TemplateRenderer = std::function<http::Handler(std::string_view name, tmpl::Value data)>;
TemplateRenderer RenderWith(std::vector<std::string> files, tmpl::FuncMap funcs);

// A fresh clone of the set cached under key (parsed from files on first use),
// carrying funcs. A key must always stand for the same files.
Result<tmpl::Set> ClonedTemplate(std::string_view key, std::string_view set_name, tmpl::FuncMap funcs,
                                 std::span<const std::string> files);
// The same with locale's shared table below and over written on it, without
// copying that table: as ClonedTemplate with writtenOver(FuncsFor(locale), over).
Result<tmpl::Set> LocaleTemplate(std::string_view key, std::string_view set_name, std::string_view locale,
                                 tmpl::FuncMap over, std::span<const std::string> files);
// LocaleTemplate with the request's functions and, once more, the
// translate-mode layer over locale's table: what ClonedTemplate carries with
// withTranslateMode(withHelpHref(FuncsFor(locale), r), &r).
Result<tmpl::Set> RequestTemplate(std::string_view key, std::string_view set_name, std::string_view locale,
                                  const http::Request& r, std::span<const std::string> files);

// Whether the handler should answer a fragment rather than a full page: an
// htmx request that is neither a history restore nor a shell navigation.
// Adds "HX-Request" to the answer's "Vary".
bool IsFragmentSwap(http::ResponseWriter& w, const http::Request& r);

// "X-CV-Page-Title" from the data's "title", percent-encoded as a path segment.
void writePageTitleHeader(http::ResponseWriter& w, const tmpl::Value& data);

// The error page (a full layout page) with the translated message; "Forbidden"
// headings for 403. Logged at INFO below 500, at ERROR from 500.
void RenderError(http::ResponseWriter& w, http::Request& r, int status, std::string_view message_key,
                 const std::optional<Error>& err = std::nullopt);

// The error page with a heading and a message the caller has put in the
// request's language already (a message that names a receipt or a till).
void RenderErrorText(http::ResponseWriter& w, http::Request& r, int status, std::string title, std::string message,
                     const std::optional<Error>& err = std::nullopt);

// One dismissible notice element. extras is markup the caller composed (and
// escaped) itself, written after the message.
void RenderNotice(http::ResponseWriter& w, std::string_view locale, std::string_view kind, std::string_view message_key,
                  std::span<const tmpl::HTML> extras = {});

// A plain-text refusal marked "X-CV-Response: refused".
void RefuseText(http::ResponseWriter& w, std::string_view text, int status);

// Template files a test serves in front of the program's own (a path found
// there wins); an empty function removes them. Tests only.
using TemplateOverlay = std::function<std::optional<std::string>(std::string_view path)>;
void SetTemplateOverlayForTest(TemplateOverlay overlay);
// Forgets every cached set (tests only).
void ResetTemplateCacheForTest();
// Whether a locale's constant calls are folded into its sets (on unless a
// test turns it off, to compare the bytes).
void SetTemplateFoldingForTest(bool on);
// How many sets were parsed since start (tests only).
int TemplateParsesForTest();
// How many renders were answered from kept bytes since start (tests only).
uint64_t KeptRendersServedForTest();

}  // namespace cv::render
