#pragma once
// How far this main till holds another till's journal of a kind, after a
// batch that named the span of that till's outbox numbers it stands for
// ("X-CV-Journal-After", "X-CV-Journal-Through"); none when the batch named
// no span or the mark could not be stored.

#include <cstdint>
#include <optional>
#include <string_view>

#include "internal/base/context.h"

namespace cv::db {
class DB;
}
namespace cv::http {
class Request;
}

namespace cv::pages::replication {

std::optional<int64_t> journalHeld(const Context& ctx, http::Request& r, db::DB& db, std::string_view till_id,
                                   std::string_view kind);

}  // namespace cv::pages::replication
