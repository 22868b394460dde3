/*
 * Turns Markdown with GitHub's extensions into HTML by editing cmark's tree between parsing and
 * rendering. ToHTML walks the tree once, shifts headings on the spot and notes which nodes to
 * drop, unwrap or replace; after the walk it replaces images, then unwraps links, then drops
 * nodes. SafeURL decides which link and image targets are kept, and the image callback may drop an
 * image or give it another address.
 */
#include "internal/markdown/markdown.h"

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm-extension_api.h>
#include <cmark-gfm.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <vector>

#include "internal/base/html_escape.h"

namespace cv::markdown {

namespace {

constexpr const char* kExtensions[] = {"table", "strikethrough", "autolink", "tasklist"};

void RegisterExtensions() {
  // cmark finds extensions in a process-wide list, so the first call fills it and concurrent
  // callers wait until that is done.
  static std::once_flag once;
  std::call_once(once, [] { cmark_gfm_core_extensions_ensure_registered(); });
}

struct ParserFree {
  void operator()(cmark_parser* p) const { cmark_parser_free(p); }
};
struct NodeFree {
  void operator()(cmark_node* n) const { cmark_node_free(n); }
};

// ASCII only, so the result does not depend on the process locale.
char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The text an image's children read as, for its alt attribute.
void PlainText(cmark_node* node, std::string& out) {
  for (cmark_node* c = cmark_node_first_child(node); c; c = cmark_node_next(c)) {
    switch (cmark_node_get_type(c)) {
      case CMARK_NODE_TEXT:
      case CMARK_NODE_CODE:
        if (const char* s = cmark_node_get_literal(c)) out += s;
        break;
      case CMARK_NODE_SOFTBREAK:
      case CMARK_NODE_LINEBREAK:
        out += ' ';
        break;
      default:
        // Emphasis and links inside the image add only their text, by recursion: "a *b* c" reads
        // "a b c".
        PlainText(c, out);
    }
  }
}

// Moves a link's children in front of it and drops the link itself.
void Unwrap(cmark_node* link) {
  // Taking the first child each time and placing it before the link keeps the children in order.
  while (cmark_node* child = cmark_node_first_child(link)) {
    cmark_node_unlink(child);
    cmark_node_insert_before(link, child);
  }
  cmark_node_free(link);
}

}  // namespace

bool SafeURL(std::string_view url) {
  // A scheme is letters, digits, "+", "-" and "." before the first ":", and
  // only counts when that ":" comes before any "/", "?" or "#".
  size_t end = url.find_first_of(":/?#");
  // "docs/a:b" meets "/" first and counts as relative; "javascript:x" meets ":" first and goes on
  // to the tests below.
  if (end == std::string_view::npos || url[end] != ':') return true;
  std::string scheme;
  for (char c : url.substr(0, end)) scheme += Lower(c);
  // A leading blank or control character would hide a scheme from the test.
  for (char c : scheme) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    if (!ok) return false;
  }
  // An empty scheme, as in ":x", gets this far too and is refused.
  return scheme == "http" || scheme == "https" || scheme == "mailto";
}

Result<std::string> ToHTML(std::string_view source, const Options& opts) {
  RegisterExtensions();
  std::unique_ptr<cmark_parser, ParserFree> parser(cmark_parser_new(CMARK_OPT_DEFAULT));
  if (!parser) return Fail(Error("markdown: parser unavailable"));
  for (const char* name : kExtensions) {
    cmark_syntax_extension* ext = cmark_find_syntax_extension(name);
    if (!ext || !cmark_parser_attach_syntax_extension(parser.get(), ext)) {
      return Fail(Errorf("markdown: extension {} unavailable", name));
    }
  }
  cmark_parser_feed(parser.get(), source.data(), source.size());
  std::unique_ptr<cmark_node, NodeFree> doc(cmark_parser_finish(parser.get()));
  if (!doc) return Fail(Error("markdown: parse failed"));

  // Changes wait until the walk is over: the iterator must not meet a node
  // that was taken out under it.
  std::vector<cmark_node*> drop, unwrap;
  std::vector<std::pair<cmark_node*, std::string>> images;  // node, new destination
  cmark_iter* it = cmark_iter_new(doc.get());
  for (cmark_event_type ev; (ev = cmark_iter_next(it)) != CMARK_EVENT_DONE;) {
    // Nodes with children are met on entering and on leaving; acting on both would shift a heading
    // twice.
    if (ev != CMARK_EVENT_ENTER) continue;
    cmark_node* node = cmark_iter_get_node(it);
    switch (cmark_node_get_type(node)) {
      case CMARK_NODE_HTML_BLOCK:
      case CMARK_NODE_HTML_INLINE:
        drop.push_back(node);
        break;
      case CMARK_NODE_HEADING:
        if (opts.heading_shift != 0) {
          int level = cmark_node_get_heading_level(node) + opts.heading_shift;
          // A level 5 heading shifted by 2 would be 7 and is held at 6.
          cmark_node_set_heading_level(node, level > 6 ? 6 : (level < 1 ? 1 : level));
        }
        break;
      case CMARK_NODE_LINK: {
        const char* url = cmark_node_get_url(node);
        if (!SafeURL(url ? url : "")) unwrap.push_back(node);
        break;
      }
      case CMARK_NODE_IMAGE: {
        const char* url = cmark_node_get_url(node);
        std::string dest = url ? url : "";
        if (!SafeURL(dest)) {
          drop.push_back(node);
        } else if (opts.image) {
          if (auto to = opts.image(dest)) {
            images.emplace_back(node, std::move(*to));
          } else {
            drop.push_back(node);
          }
        }
        // An image's children are its alt text: nothing in them is visited.
        cmark_iter_reset(it, node, CMARK_EVENT_EXIT);
        break;
      }
      default:
        break;
    }
  }
  cmark_iter_free(it);

  for (auto& [node, dest] : images) {
    std::string alt;
    PlainText(node, alt);
    const char* title = cmark_node_get_title(node);
    // A custom inline node is rendered exactly as given, so the values have to be escaped here.
    std::string tag = "<img src=\"" + EscapeHTML(dest) + "\" alt=\"" + EscapeHTML(alt) + "\"";
    if (title && *title) tag += " title=\"" + EscapeHTML(title) + "\"";
    tag += " loading=\"lazy\" />";
    cmark_node* img = cmark_node_new(CMARK_NODE_CUSTOM_INLINE);
    cmark_node_set_on_enter(img, tag.c_str());
    cmark_node_set_on_exit(img, "");
    cmark_node_insert_before(node, img);
    // This frees the image's children as well, so the alt text has to be collected before.
    cmark_node_free(node);
  }
  for (cmark_node* node : unwrap) Unwrap(node);
  for (cmark_node* node : drop) cmark_node_free(node);

  // The extension list belongs to the parser, which therefore has to live until rendering is over.
  char* html = cmark_render_html(doc.get(), CMARK_OPT_DEFAULT, cmark_parser_get_syntax_extensions(parser.get()));
  if (!html) return Fail(Error("markdown: render failed"));
  std::string out(html);
  // The string came from cmark's allocator, so that one has to release it.
  cmark_get_default_mem_allocator()->free(html);
  return out;
}

}  // namespace cv::markdown
