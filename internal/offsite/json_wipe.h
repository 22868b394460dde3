#pragma once
// Wipes every text of a parsed JSON document before it is freed: key files,
// key registrations and restore answers carry keys in base64. Included only
// by the package's .cpp files, which include nlohmann/json already.

#include <nlohmann/json.hpp>

#include "internal/offsite/bytes.h"

namespace cv::offsite {

template <class J>
void wipeJSONStrings(J& j) {
  if (j.is_string()) {
    auto& s = j.template get_ref<std::string&>();
    zero(std::span<char>(s.data(), s.size()));
  } else if (j.is_structured()) {
    for (auto& v : j) wipeJSONStrings(v);
  }
}

}  // namespace cv::offsite
