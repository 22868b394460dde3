#pragma once
// The destinations of the menu and the items hub beside those of the rail and
// the settings screen (slot.h), looked up by key, and the destinations a
// plug-in may move or regroup but never hide, relabel or re-icon: without
// them a shop could lose its way to settings, the plug-ins, the journal or
// help. Fixed tables; safe from any thread.

#include <optional>
#include <string_view>
#include <vector>

#include "internal/uislot/slot.h"

namespace cv::uislot {

// The items hub: the catalogue section's sub-pages.
const std::vector<Entry>& CoreItems();

// A core entry of a slot by its exact key.
std::optional<Entry> CoreMenuEntry(std::string_view key);
std::optional<Entry> CoreItemsEntry(std::string_view key);
std::optional<Entry> CoreRailEntry(std::string_view key);
std::optional<Entry> CoreSettingsEntry(std::string_view key);

bool IsProtectedMenuKey(std::string_view key);
bool IsProtectedItemsKey(std::string_view key);
bool IsProtectedRailKey(std::string_view key);
bool IsProtectedSettingsKey(std::string_view key);

}  // namespace cv::uislot
