#pragma once
// Records of tenders and of the plug-ins that a completed sale notes. The
// operations are POSRepo's (pos_repo.h).

#include <string>

namespace cv::data {

struct PaymentMethod {
  std::string ID;
  std::string Name;  // a message key for the built-in tenders
  std::string Type;  // "cash", "card", "voucher", "unknown" or a plug-in's type
  std::string PluginID;  // "" for built-in tenders and placeholders
  bool operator==(const PaymentMethod&) const = default;
};

struct PluginVersionRow {
  std::string ID;
  std::string Version;
  bool operator==(const PluginVersionRow&) const = default;
};

}  // namespace cv::data
