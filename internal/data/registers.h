#pragma once
// Records of registers (till drawers) and stock locations. The operations are
// POSRepo's (pos_repo.h).

#include <optional>
#include <string>

namespace cv::data {

struct Register {
  std::string ID;
  std::string Name;
  bool operator==(const Register&) const = default;
};

struct RegisterAdmin {
  std::string ID;
  std::string Name;
  std::optional<std::string> LocationID;
  bool IsActive = false;
  bool operator==(const RegisterAdmin&) const = default;
};

struct StockLocation {
  std::string ID;
  std::string Name;
  bool operator==(const StockLocation&) const = default;
};

struct StockLocationAdmin {
  std::string ID;
  std::string Name;
  bool IsActive = false;
  bool operator==(const StockLocationAdmin&) const = default;
};

}  // namespace cv::data
