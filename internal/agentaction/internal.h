#pragma once
// What the action files share: strict decoding of arguments, the text
// rules, the registration of each action, and the stock-location hook.

#include <initializer_list>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "internal/agentaction/agentaction.h"

namespace cv::agentaction {

// Wraps ErrInvalidArguments with a detail: "agentaction: invalid arguments: <detail>".
Error invalid(std::string detail);

// One JSON object with only the given members (names matched without regard
// to ASCII case, as the reader of the arguments' wire format does), nothing
// but white space after it.
cv::Result<nlohmann::json> decodeStrict(std::string_view bytes, std::initializer_list<std::string_view> members);
// An object member of a decoded object checked the same way; null for an absent one.
cv::Result<nlohmann::json> strictObject(const nlohmann::json& v, std::string_view where,
                                        std::initializer_list<std::string_view> members);
// The member with this name in any case, or null.
const nlohmann::json* member(const nlohmann::json& obj, std::string_view name);
// A list member: absent or null is empty; anything else but a list is refused.
cv::Result<std::vector<nlohmann::json>> listMember(const nlohmann::json& obj, std::string_view name);
// A string member; absent (or null) answers nullopt, another type is refused.
cv::Result<std::optional<std::string>> stringMember(const nlohmann::json& obj, std::string_view name);
// A whole-number member within int64; a fraction or a quoted number is refused.
cv::Result<std::optional<int64_t>> intMember(const nlohmann::json& obj, std::string_view name);
cv::Result<std::optional<double>> numberMember(const nlohmann::json& obj, std::string_view name);

// The single-line name rule, trimmed, 1..max code points.
cv::Result<std::string> cleanName(std::string_view text, size_t max);
// Trimmed, non-empty, valid UTF-8, at most max code points, no control or
// format character; nullopt when refused.
std::optional<std::string> cleanText(std::string_view text, size_t max);
// ^[0-9A-Za-z-]{1,64}$
bool barcodeShape(std::string_view s);

cv::Result<std::string> resolveStockLocation(const Context& ctx, db::DB& db);

Action catalogCreateAction();
Action catalogUpdateAction();
Action settingsSetAction();
Action stockAdjustAction();

}  // namespace cv::agentaction
