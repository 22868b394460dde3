/*
 * Turns the store's receipt-template entries into ordered, bounded blocks of text.
 * loadReceiptLegalBlocks lists the entries, looks up the plug-in versions of the sale's time,
 * reads each configuration and passes its lines through normalizeLegalLines, which trims and cuts
 * them. A store error ends the whole load, while a bad configuration costs only its own entry.
 */
#include "internal/pages/papers/receipt_legal.h"

#include <algorithm>
#include <map>
#include <tuple>

#include <nlohmann/json.hpp>

#include "internal/base/text.h"
#include "internal/db/db.h"
#include "internal/logging/logger.h"
#include "internal/pluginreg/entry_views_repo.h"
#include "internal/pluginreg/releases_repo.h"

namespace cv::pages::papers {

namespace {

// The first kMaxLegalLineChars characters, never half of one.
std::string cutLine(std::string_view s) {
  // The lead byte tells how long a character is: 0xD8 shifted right by 5 is 6, so two bytes. A
  // byte that can start no sequence counts as one character, and std::min keeps a sequence broken
  // off at the end inside the string.
  size_t chars = 0, at = 0;
  while (at < s.size() && chars < kMaxLegalLineChars) {
    const auto lead = static_cast<unsigned char>(s[at]);
    size_t len = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 1;
    at = std::min(s.size(), at + len);
    ++chars;
  }
  return std::string(s.substr(0, at));
}

void addLine(std::vector<std::string>& out, std::string_view line) {
  // Trimming comes before the cut, so outer blanks use up none of the characters, and blank lines
  // none of the places.
  std::string_view t = TrimSpace(line);
  if (!t.empty() && out.size() < kMaxLegalLines) out.push_back(cutLine(t));
}

}  // namespace

std::vector<std::string> normalizeLegalLines(std::string_view legal_text, const std::vector<std::string>& legal_lines) {
  std::vector<std::string> out;
  // The list goes first, so when there are too many lines it is the text's that are lost.
  for (const auto& l : legal_lines) addLine(out, l);
  if (!TrimSpace(legal_text).empty()) {
    for (auto piece : Split(legal_text, '\n')) addLine(out, piece);
  }
  return out;
}

Result<std::vector<receiptLegalBlock>> loadReceiptLegalBlocks(const Context& ctx, db::Querier& q,
                                                              std::optional<Time> sale_time) {
  auto entries = pluginreg::PluginEntryViewsRepo().ListReceiptTemplates(ctx, q);
  if (!entries) return Fail(entries.error());
  std::map<std::string, std::string> versions_then;
  if (sale_time && !entries->empty()) {
    std::vector<std::string> ids;
    for (const auto& e : *entries) ids.push_back(e.PluginID);
    // std::unique drops only neighbours, so the ids must be sorted; a plug-in with several entries
    // is then asked for once.
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    auto v = pluginreg::PluginReleasesRepo().GetPluginVersionsAt(ctx, q, ids, *sale_time);
    if (!v) return Fail(v.error());
    versions_then = std::move(*v);
  }
  std::vector<receiptLegalBlock> out;
  for (const auto& e : *entries) {
    if (TrimSpace(e.ConfigJSON).empty()) continue;
    // With exceptions off, bad JSON gives a discarded value to test for.
    auto cfg = nlohmann::json::parse(e.ConfigJSON, nullptr, false);
    if (cfg.is_discarded() || !cfg.is_object()) {
      logging::L().Warnf("receipt: legal notice of {} ({}) skipped: its configuration is not a JSON object",
                         e.PluginID, e.EntryKey);
      continue;
    }
    std::string text;
    if (auto it = cfg.find("legal_text"); it != cfg.end() && it->is_string()) text = it->get<std::string>();
    std::vector<std::string> listed;
    if (auto it = cfg.find("legal_lines"); it != cfg.end() && it->is_array()) {
      for (const auto& l : *it) {
        if (l.is_string()) listed.push_back(l.get<std::string>());
      }
    }
    std::vector<std::string> lines = normalizeLegalLines(text, listed);
    if (lines.empty()) continue;
    int64_t priority = 0;
    if (auto it = cfg.find("priority"); it != cfg.end() && it->is_number_integer()) priority = it->get<int64_t>();
    // A written priority of 0 counts as none and falls back to the sort order.
    if (priority == 0) priority = e.SortOrder;
    std::string version = e.PluginVersion;
    if (auto it = versions_then.find(e.PluginID); it != versions_then.end() && !it->second.empty()) version = it->second;
    out.push_back({.PluginID = e.PluginID, .PluginName = e.PluginName, .PluginVersion = std::move(version),
                   .Priority = priority, .Lines = std::move(lines)});
  }
  std::stable_sort(out.begin(), out.end(), [](const receiptLegalBlock& a, const receiptLegalBlock& b) {
    return std::tie(a.Priority, a.PluginID, a.PluginVersion) < std::tie(b.Priority, b.PluginID, b.PluginVersion);
  });
  // Cut only after sorting, so the blocks left out are the last in order.
  if (out.size() > kMaxLegalBlocks) out.resize(kMaxLegalBlocks);
  return out;
}

}  // namespace cv::pages::papers
