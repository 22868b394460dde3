#include "internal/uislot/slot.h"

#include <algorithm>

namespace cv::uislot {

const std::vector<Entry>& CoreRail() {
  static const std::vector<Entry> rail = {
      {.Key = "/", .Href = "/", .LabelKey = "nav.till", .Icon = "shopping-cart", .Order = 100},
      {.Key = "/menu", .Href = "/menu", .LabelKey = "nav.menu", .Icon = "menu", .Order = 200},
      {.Key = "/inventory",
       .Href = "/inventory",
       .LabelKey = "kiosk.inventory",
       .Icon = "package",
       .Order = 300,
       .VisibleIf = "stock_management"},
      {.Key = "/orders", .Href = "/orders", .LabelKey = "nav.orders", .Icon = "bell", .Order = 400},
  };
  return rail;
}

std::vector<Entry> Resolve(std::span<const Entry> core, std::span<const Amendment> amendments) {
  std::vector<Entry> out;
  if (amendments.empty()) return std::vector<Entry>(core.begin(), core.end());
  bool reordered = false, regrouped = false;
  for (const Entry& c : core) {
    Entry e = c;
    bool hidden = false;
    for (const Amendment& a : amendments) {
      if (a.Key != e.Key) continue;
      if (a.Hide) hidden = true;
      if (a.Order) {
        e.Order = *a.Order;
        reordered = true;
      }
      if (!a.LabelKey.empty()) {
        if (e.LabelFallback.empty()) e.LabelFallback = e.LabelKey;
        e.LabelKey = a.LabelKey;
      }
      if (!a.Group.empty()) {
        e.Group = a.Group;
        regrouped = true;
      }
      if (!a.Icon.empty()) {
        if (e.IconFallback.empty()) e.IconFallback = e.Icon;
        e.Icon = a.Icon;
      }
    }
    if (!hidden) out.push_back(std::move(e));
  }
  if (reordered) {
    std::stable_sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) { return a.Order < b.Order; });
  }
  if (regrouped) {
    // Each group moves, whole, to where its first entry stands.
    std::vector<Entry> grouped;
    std::vector<bool> taken(out.size(), false);
    for (size_t i = 0; i < out.size(); ++i) {
      if (taken[i]) continue;
      for (size_t j = i; j < out.size(); ++j) {
        if (!taken[j] && (j == i || (!out[i].Group.empty() && out[j].Group == out[i].Group))) {
          taken[j] = true;
          grouped.push_back(out[j]);
        }
      }
    }
    out = std::move(grouped);
  }
  return out;
}

std::string ParentOf(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  size_t cut = path.rfind('/');
  if (cut == std::string_view::npos || cut == 0) return "/";
  return std::string(path.substr(0, cut));
}

}  // namespace cv::uislot
