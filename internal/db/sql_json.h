#pragma once
// Tests on JSON kept as text (a parked basket's payload), read as JSON rather
// than matched as text: an id that merely contains another, or a payload
// written with spaces, neither hides nor invents a match. A value that is not
// JSON holds nothing.

#include <string>
#include <string_view>

namespace cv::db {

// "EXISTS (...)": a row of table whose column holds, at any depth, a text
// member named key whose value satisfies match (an SQL tail such as "= i.id"
// or "IN (SELECT ...)", over the outer query's names). table, column, key and
// match are the caller's fixed SQL, never outside input.
std::string JSONTextMemberExists(std::string_view table, std::string_view column, std::string_view key,
                                 std::string_view match);

}  // namespace cv::db
