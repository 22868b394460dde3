#pragma once
// Catalogue files held in memory for the tests of this package.

#include <map>
#include <string>
#include <vector>

#include "internal/config/i18n.h"

namespace cv::l10n::testing {

class MapFS final : public config::FS {
 public:
  explicit MapFS(std::map<std::string, std::string> files) : files_(std::move(files)) {}
  Result<std::vector<Entry>> ReadDir() const override {
    std::vector<Entry> out;
    for (const auto& [name, data] : files_) out.push_back(Entry{name, false});
    return out;
  }
  Result<std::string> ReadFile(std::string_view name) const override { return files_.at(std::string(name)); }

 private:
  std::map<std::string, std::string> files_;
};

}  // namespace cv::l10n::testing
