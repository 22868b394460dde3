/*
 * Builds the log line for a plug-in's answer and hides the parts that must not be logged.
 * WasmResultLogLine picks by event type between the raw answer and SafeAskResultForLog, which
 * parses the answer, passes each member through RedactField and cuts the result. RedactField works
 * on JSON text and calls itself for members, elements and JSON held in strings, returning the new
 * text and whether it changed. A replacement must itself be valid JSON, since the callers parse it
 * back into the document.
 */
#include "internal/wasmrt/answer_log.h"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>

namespace cv::wasmrt {

namespace {

using ojson = nlohmann::ordered_json;

constexpr size_t kLogMax = 500;
constexpr size_t kValueMax = 200;
constexpr int kMaxDepth = 8;

std::string omitted(size_t n) { return ojson(fmt::format("<omitted: {} bytes>", n)).dump(); }

}  // namespace

bool LooksLikeSensitiveFieldName(std::string_view name) {
  std::string lower(name);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  // Compared as whole names, since "ref" as a part would also catch names such as "prefix".
  if (lower == "ref" || lower == "transaction_ref") return true;
  for (std::string_view part : {"b64", "token", "secret", "password", "passwd", "api_key", "apikey", "auth_value",
                                "private_key"}) {
    if (lower.find(part) != std::string::npos) return true;
  }
  return false;
}

std::string TruncateForLog(std::string_view text) {
  if (text.size() <= kLogMax) return std::string(text);
  // text[500] is the first byte dropped; while it is a UTF-8 continuation byte, the cut moves back
  // to the start of that character.
  size_t cut = kLogMax;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return fmt::format("{}...(truncated, {} bytes total)", text.substr(0, cut), text.size());
}

std::pair<std::string, bool> RedactField(std::string_view name, std::string_view raw, int depth) {
  const bool sealed = raw.size() > 1 && raw[0] == '"' && raw.substr(1).starts_with("sealed:v1:");
  // The size is that of the text as passed, quotes included: "abc" counts 5. Testing it first also
  // keeps long values from being parsed.
  if (raw.size() > kValueMax || LooksLikeSensitiveFieldName(name) || sealed) return {omitted(raw.size()), true};
  if (depth >= kMaxDepth) {
    // A container at this depth is dropped whole, which bounds the recursion.
    if (!raw.empty() && (raw[0] == '{' || raw[0] == '[')) return {omitted(raw.size()), true};
    return {std::string(raw), false};
  }
  auto doc = ojson::parse(raw, nullptr, false);
  if (doc.is_discarded()) return {std::string(raw), false};
  if (doc.is_object()) {
    bool changed = false;
    for (auto& [k, v] : doc.items()) {
      auto [nv, c] = RedactField(k, v.dump(), depth + 1);
      if (c) {
        v = ojson::parse(nv);
        changed = true;
      }
    }
    return changed ? std::pair{doc.dump(), true} : std::pair{std::string(raw), false};
  }
  if (doc.is_array()) {
    bool changed = false;
    for (auto& v : doc) {
      auto [nv, c] = RedactField("", v.dump(), depth + 1);
      if (c) {
        v = ojson::parse(nv);
        changed = true;
      }
    }
    return changed ? std::pair{doc.dump(), true} : std::pair{std::string(raw), false};
  }
  if (doc.is_string()) {
    const std::string inner = doc.get<std::string>();
    if (!ojson::accept(inner)) return {std::string(raw), false};
    auto [nv, c] = RedactField(name, inner, depth + 1);
    // Redacted inner JSON is encoded as a string again, so the field keeps its type.
    if (c) return {ojson(nv).dump(), true};
  }
  return {std::string(raw), false};
}

std::string SafeAskResultForLog(std::string_view answer) {
  auto doc = ojson::parse(answer, nullptr, false);
  if (!doc.is_object()) return TruncateForLog(answer);
  bool changed = false;
  for (auto& [k, v] : doc.items()) {
    auto [nv, c] = RedactField(k, v.dump(), 0);
    if (c) {
      v = ojson::parse(nv);
      changed = true;
    }
  }
  // An untouched short answer keeps its own spacing. A long one is cut from the compact dump, so
  // the total in the note is the dump's length.
  if (!changed && answer.size() <= kLogMax) return std::string(answer);
  try {
    return TruncateForLog(doc.dump());
  } catch (const nlohmann::json::exception&) {
    return fmt::format("(redaction failed, {} bytes)", answer.size());
  }
}

std::string WasmResultLogLine(std::string_view plugin, std::string_view type, std::string_view answer) {
  if (type.ends_with(".ask") || type.ends_with(".authorize") || type.ends_with(".refund") ||
      type == "fiscal.sign.start") {
    return fmt::format("[wasm:{}] result ({}, {} bytes): {}", plugin, type, answer.size(), SafeAskResultForLog(answer));
  }
  return fmt::format("[wasm:{}] result: {}", plugin, answer);
}

}  // namespace cv::wasmrt
