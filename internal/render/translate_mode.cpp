#include "internal/render/translate_mode.h"

#include <atomic>
#include <memory>

namespace cv::render {

namespace {

std::atomic<std::shared_ptr<const TranslateModeRule>>& Rule() {
  static auto* r = new std::atomic<std::shared_ptr<const TranslateModeRule>>();
  return *r;
}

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
    if (!v || args.empty() || args[0].kind() != tmpl::Kind::kString || v->kind() != tmpl::Kind::kString) return v;
    return tmpl::Value::String(MarkKey(args[0].string_value(), v->string_value()), v->content());
  });
}

}  // namespace

void InitTranslateMode(TranslateModeRule rule) {
  Rule().store(rule ? std::make_shared<const TranslateModeRule>(std::move(rule)) : nullptr);
}

bool TranslateModeOn(const http::Request* r) {
  if (!r) return false;
  auto rule = Rule().load();
  return rule && (*rule)(*r);
}

std::string MarkKey(std::string_view key, std::string_view text) {
  if (key.empty()) return std::string(text);
  for (unsigned char c : key) {
    if (c < 0x20 || c > 0x7E) return std::string(text);
  }
  std::string out;
  out.reserve(text.size() + 4 * (key.size() + 2));
  out.append(text);
  AppendTag(out, 0xE0001);
  for (unsigned char c : key) AppendTag(out, 0xE0000 + c);
  AppendTag(out, 0xE007F);
  return out;
}

tmpl::FuncMap withTranslateMode(tmpl::FuncMap funcs, const http::Request* r) {
  bool on = TranslateModeOn(r);
  funcs["translatemode"] = tmpl::Func([on] { return on; });
  if (!on) return funcs;
  for (const char* name : {"T", "TM"}) {
    if (auto it = funcs.find(name); it != funcs.end() && it->second) it->second = Marking(it->second);
  }
  if (auto it = funcs.find("shellsig"); it != funcs.end() && it->second) {
    it->second = tmpl::Func::FromNative([inner = it->second](std::span<const tmpl::Value> args) -> Result<tmpl::Value> {
      auto v = inner(args);
      if (!v || v->kind() != tmpl::Kind::kString) return v;
      return tmpl::Value::String(std::string(v->string_value()) + "|translate-mode");
    });
  }
  return funcs;
}

}  // namespace cv::render
