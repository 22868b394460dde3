#pragma once
// Plug-in layout entries: their stored configuration read into amendments and
// held to what each slot's renderer can show, and the clashes between two
// plug-ins that restructure one destination. Pure functions; safe from any
// thread.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/uislot/slot.h"

namespace cv::uislot {

// Whether it does more than hide: sets an order, a label, a group or an icon.
bool Restructures(const Amendment& a);

// The amendments of one layout entry's configuration ({"slot": …,
// "amendments": […], "role": "preset"}), each carrying the plug-in id and the
// slot; a blank configuration, null and {} give none.
Result<std::vector<Amendment>> ParseAmendmentsJSON(std::string_view plugin_id, std::string_view config);

// The refusal of an amendment that would hide, re-label or re-icon a
// destination the till keeps as it is, attached to it (cv::As).
struct ProtectedDestination {
  std::string Key;
};

// The refusal of an amendment the slot's renderer cannot carry out: a hide
// with no place to restore the destination, an icon it does not draw, a
// group heading it does not show (What: "hide", "icon" or "group").
struct UnsupportedAmendment {
  std::string Key;
  std::string Slot;
  std::string What;
};

struct Conflict {
  std::string Key;          // the destination both restructure
  std::string OtherPlugin;  // the plug-in that already does
};
// The first new amendment that restructures what an amendment of another
// plug-in restructures too (same slot and key). Hiding never conflicts: two
// plug-ins may both hide one entry.
std::optional<Conflict> FindConflict(std::span<const Amendment> fresh, std::span<const Amendment> installed);

}  // namespace cv::uislot
