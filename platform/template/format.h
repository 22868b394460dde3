#pragma once
// Values as text: the plain form an action prints and the print, println and
// printf functions. The rules are those of the dialect's formatter: "%v" of a
// list is "[a b]", of a table "map[k:v]", of a record "{v1 v2}". Internal.

#include <span>
#include <string>
#include <string_view>

#include "platform/template/value.h"

namespace cv::tmpl::internal {

// The plain text of a value (null prints as nothing).
void AppendText(std::string& out, const Value& v);
// "%v" of a value (null prints as "<nil>").
void AppendDefault(std::string& out, const Value& v, bool names = false);
// A float in its shortest form: 1.5, 1e+06, 2.5e-05.
void AppendFloat(std::string& out, double f);

std::string Sprint(std::span<const Value> args);
std::string Sprintln(std::span<const Value> args);
std::string Sprintf(std::string_view format, std::span<const Value> args);

}  // namespace cv::tmpl::internal
