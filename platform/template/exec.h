#pragma once
// Runs an escaped template. Internal.

#include "platform/template/master.h"
#include "platform/template/template.h"

namespace cv::tmpl::internal {

// Executes t of m with data as dot; functions are looked up in overlay first
// (when given), then in below (when given), then in the set's own table, then
// among the built-ins. Every call of a table's function goes into log when given.
Status Execute(const Master& m, const FuncMap* overlay, const FuncMap* below, Writer& w, const Compiled& t,
               const Value& data, CallLog* log = nullptr);

}  // namespace cv::tmpl::internal
