#pragma once
// One plug-in's entry in the till's menus, as the plug-in manager lists it.

#include <string>

namespace cv::plugins {

struct MenuPlugin {
  std::string PluginID;
  std::string Key;    // unique among the entries; "/ext/<key>" shows an external page
  std::string Route;  // the entry's page: a path of the till, or the URL of an external page
  std::string Label;
  std::string Menu;
  std::string Icon;
  std::string Slot;
};

}  // namespace cv::plugins
