#pragma once
// For the table tests of this package: a row's description as its test name.

#include <gtest/gtest.h>

#include <cctype>
#include <string>

namespace cv::tmpl {

struct RowName {
  template <class Row>
  std::string operator()(const ::testing::TestParamInfo<Row>& info) const {
    std::string n = info.param.name;
    for (char& ch : n) {
      if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
    }
    return n;
  }
};

}  // namespace cv::tmpl
