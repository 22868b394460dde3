/*
 * Appends a message key to a text as invisible characters, and rewrites a template function table
 * so that its texts carry such keys. Whether the mode is on is asked once, while the table is
 * built; the functions put into it keep that answer. Replacements are gathered in a small table of
 * their own, which is either laid over the full one or kept beside it.
 */
#include "internal/render/translate_mode.h"

#include <atomic>
#include <memory>

#include "internal/render/page_rules.h"

namespace cv::render {

namespace {

// Writes cp as UTF-8: U+E0061, the tag for "a", becomes F3 A0 81 A1.
void AppendTag(std::string& out, unsigned cp) {
  // Tag characters lie in plane 14: always four bytes.
  out += static_cast<char>(0xF0 | (cp >> 18));
  out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
  out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
  out += static_cast<char>(0x80 | (cp & 0x3F));
}

// Wraps a text-returning function so that its text carries the key of its first argument.
tmpl::Func Marking(tmpl::Func inner) {
  return tmpl::Func::FromNative([inner = std::move(inner)](std::span<const tmpl::Value> args) -> Result<tmpl::Value> {
    auto v = inner(args);
    // Errors and results that are not strings pass through unmarked, as does a call whose first
    // argument is no string.
    if (!v || args.empty() || args[0].kind() != tmpl::Kind::kString || v->kind() != tmpl::Kind::kString) return v;
    // The content kind of the inner result is handed on, so marking does not change how the text
    // is treated later.
    return tmpl::Value::String(MarkKey(args[0].string_value(), v->string_value()), v->content());
  });
}

}  // namespace

bool TranslateModeOn(const http::Request* r) {
  const PageRules* rules = r ? PageRulesHere() : nullptr;
  return rules && rules->TranslateMode(*r);
}

std::string MarkKey(std::string_view key, std::string_view text) {
  if (key.empty()) return std::string(text);
  // The whole key is checked before anything is written, so a marker is never cut short.
  for (unsigned char c : key) {
    if (c < 0x20 || c > 0x7E) return std::string(text);
  }
  std::string out;
  // Four bytes for each key byte and for the two tags around them.
  out.reserve(text.size() + 4 * (key.size() + 2));
  out.append(text);
  AppendTag(out, 0xE0001);
  for (unsigned char c : key) AppendTag(out, 0xE0000 + c);
  AppendTag(out, 0xE007F);
  return out;
}

tmpl::FuncMap translateModeOver(tmpl::FuncMap over, const tmpl::FuncMap& below, const http::Request* r) {
  bool on = TranslateModeOn(r);
  over.insert_or_assign("translatemode", tmpl::Func([on] { return on; }));
  if (!on) return over;
  // What the table of over written on below holds under name.
  auto current = [&](const char* name) -> const tmpl::Func* {
    // An entry in over hides the one in below even when it is empty; then nothing is wrapped.
    if (auto it = over.find(name); it != over.end()) return it->second ? &it->second : nullptr;
    if (auto it = below.find(name); it != below.end() && it->second) return &it->second;
    return nullptr;
  };
  for (const char* name : {"T", "TM"}) {
    if (const tmpl::Func* f = current(name)) over.insert_or_assign(name, Marking(*f));
  }
  if (const tmpl::Func* f = current("shellsig")) {
    over.insert_or_assign("shellsig", tmpl::Func::FromNative([inner = *f](std::span<const tmpl::Value> args)
                                                                 -> Result<tmpl::Value> {
      auto v = inner(args);
      if (!v || v->kind() != tmpl::Kind::kString) return v;
      return tmpl::Value::String(std::string(v->string_value()) + "|translate-mode");
    }));
  }
  return over;
}

tmpl::FuncMap withTranslateMode(tmpl::FuncMap funcs, const http::Request* r) {
  tmpl::FuncMap over = translateModeOver({}, funcs, r);
  return writtenOver(std::move(funcs), std::move(over));
}

tmpl::FuncMap writtenOver(tmpl::FuncMap below, tmpl::FuncMap over) {
  for (auto& [name, f] : over) below.insert_or_assign(name, std::move(f));
  return below;
}

}  // namespace cv::render
