// The ID checks of age-restricted lines, kept per item for the sale.

#include <algorithm>

#include "internal/pos/service.h"

namespace cv::pos {

AgeCheckOutcome Service::RecordAgeCheck(std::string_view line_key, std::string_view outcome,
                                        std::string_view cashier_id) {
  std::lock_guard lk(mu_);
  // The outcome is matched exactly; a refused call still returns the current view, with Recorded
  // false.
  if (outcome != kAgeCheckAccepted && outcome != kAgeCheckRefused) return {viewLocked(), false};
  auto it = std::find_if(lines_.begin(), lines_.end(), [&](const BasketLine& l) { return l.LineKey == line_key; });
  if (it == lines_.end() || it->ItemID.empty() || !it->AgeRestricted) return {viewLocked(), false};
  // One check covers every line of the item; a later one replaces it in place.
  auto [check, first] = age_checks_.try_emplace(it->ItemID);
  // Only a new item is appended, so the list holds no id twice and a replaced check keeps its
  // place.
  if (first) age_check_order_.push_back(it->ItemID);
  check->second = {it->ItemID, it->Name, std::string(outcome), std::string(cashier_id)};
  // Rebuilt before viewLocked, so that the returned view carries the new outcome.
  basket_.AgeChecks.clear();
  for (const auto& [item, c] : age_checks_) basket_.AgeChecks[item] = c.Outcome;
  return {viewLocked(), true};
}

std::vector<AgeCheck> Service::AgeChecks() const {
  std::lock_guard lk(mu_);
  std::vector<AgeCheck> out;
  out.reserve(age_check_order_.size());
  for (const auto& item : age_check_order_) {
    if (auto it = age_checks_.find(item); it != age_checks_.end()) out.push_back(it->second);
  }
  return out;
}

// Sets flags and never clears one; an item missing from the set leaves its lines as they were.
void Service::MarkAgeRestricted(const std::set<std::string>& item_ids) {
  Lock lk(mu_);
  bool changed = false;
  for (auto& l : lines_) {
    if (!l.AgeRestricted && !l.ItemID.empty() && item_ids.contains(l.ItemID)) {
      l.AgeRestricted = true;
      changed = true;
    }
  }
  // Skipped when nothing changed, so repeating the same ids does not recompute the basket.
  if (changed) recomputeLocked(lk);
}

}  // namespace cv::pos
