#include "internal/settingsnav/settingsnav.h"

#include <algorithm>
#include <map>
#include <set>

#include "internal/l10n/translate.h"

namespace cv::settingsnav {

namespace {

constexpr int kPluginGroupRank = 15;

// The picture beside a row's label, from the built-in icon set: emoji would
// need a colour-emoji font that a till may not have, and show as a box.
std::string_view rowIcon(std::string_view key) {
  if (key == "settings-data") return "recycle";
  if (key == "settings-retention") return "hard-drive";
  if (key == "settings-tills") return "sync";
  if (key == "settings-invoice") return "receipt";
  return "";
}

const uislot::SettingsCategory* builtinByID(std::string_view id) {
  for (const auto& c : uislot::SettingsCategories()) {
    if (c.ID == id) return &c;
  }
  return nullptr;
}

}  // namespace

std::pair<std::string, int> catOf(std::string_view group) {
  const auto& cats = uislot::SettingsCategories();
  for (size_t i = 0; i < cats.size(); ++i) {
    if (cats[i].LabelKey == group) return {cats[i].ID, static_cast<int>(2 * i)};
  }
  if (group.empty()) return {"advanced", static_cast<int>(2 * (cats.size() - 1))};
  std::string id = "g-";
  bool in_run = false;
  for (char ch : group) {
    char c = (ch >= 'A' && ch <= 'Z') ? static_cast<char>(ch - 'A' + 'a') : ch;
    bool keep = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (keep) {
      id += c;
      in_run = false;
    } else if (!in_run) {
      id += '-';
      in_run = true;
    }
  }
  return {id, kPluginGroupRank};
}

std::string rowLabel(std::string_view locale, const uislot::Entry& entry) {
  if (!entry.LabelFallback.empty() && l10n::T(locale, entry.LabelKey) == entry.LabelKey) {
    return std::string(l10n::T(locale, entry.LabelFallback));
  }
  return std::string(l10n::T(locale, entry.LabelKey));
}

std::vector<Row> Resolve(std::string_view locale, std::span<const uislot::Amendment> amendments) {
  std::vector<uislot::Entry> entries = uislot::Resolve(uislot::CoreSettings(), amendments);
  std::map<std::string, std::string, std::less<>> id_of_group;  // group -> category id
  std::set<std::string, std::less<>> taken_ids;
  std::vector<std::pair<int, Row>> ranked;
  for (const auto& e : entries) {
    auto [base, rank] = catOf(e.Group);
    std::string id;
    if (auto it = id_of_group.find(e.Group); it != id_of_group.end()) {
      id = it->second;
    } else {
      id = base;
      for (int n = 2; taken_ids.contains(id); ++n) id = base + "-" + std::to_string(n);
      taken_ids.insert(id);
      id_of_group.emplace(e.Group, id);
    }
    Row row{.Key = e.Key,
            .Label = rowLabel(locale, e),
            .Group = e.Group.empty() ? std::string() : std::string(l10n::T(locale, e.Group)),
            .Cat = id,
            .Icon = std::string(rowIcon(e.Key))};
    ranked.emplace_back(rank, std::move(row));
  }
  std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<Row> out;
  out.reserve(ranked.size());
  for (auto& [rank, row] : ranked) out.push_back(std::move(row));
  return out;
}

std::vector<Category> Categories(std::string_view locale, std::span<const Row> rows) {
  std::vector<Category> out;
  std::set<std::string, std::less<>> seen;
  auto builtin = [&](const uislot::SettingsCategory& c) {
    return Category{c.ID, std::string(l10n::T(locale, c.LabelKey)), std::string(l10n::T(locale, c.DescKey)), c.Icon};
  };
  for (const Row& row : rows) {
    if (row.Cat == "advanced" || !seen.insert(row.Cat).second) continue;
    if (const auto* c = builtinByID(row.Cat)) {
      out.push_back(builtin(*c));
    } else {
      out.push_back({row.Cat, row.Group, "", "puzzle"});
    }
  }
  out.push_back(builtin(*builtinByID("advanced")));
  return out;
}

}  // namespace cv::settingsnav
