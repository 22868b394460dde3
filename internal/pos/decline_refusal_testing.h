#pragma once
// Test support: a payment plug-in's refusal as the scripted bus hands it back.
// For tests only.

#include <string>

#include <nlohmann/json.hpp>

namespace cv::pos::postest {

// The refusal body that carries only the decline code.
inline std::string declineRefusal(const std::string& code) { return nlohmann::json({{"decline_code", code}}).dump(); }

}  // namespace cv::pos::postest
