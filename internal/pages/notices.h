#pragma once
// The notices the cloud sends this till, as staff see them: the inbox, one
// row opened, closed, dismissed or acknowledged in place, the bell with its
// unread badge, the strip of an unacknowledged critical notice on every page,
// the sale screen's one-time toast, and the till's switch for the feature.
// Every read is of the local mirror; every write is one mark on it.

#include <optional>
#include <string>
#include <string_view>

#include "internal/cloud/notice_repo.h"
#include "internal/cloudnotice/cloudnotice.h"

namespace cv {
class Context;
}
namespace cv::auth {
class Router;
}
namespace cv::http {
class Request;
class ResponseWriter;
}  // namespace cv::http

namespace cv::pages {

struct Deps;

struct noticeRowView {
  cloud::CloudNotice N;
  std::string Body;  // HTML
  std::optional<cloudnotice::Link> Link;
  bool LinkExternal = false;
  bool LinkLabelKey = false;
  bool Open = false;
  bool Unread = false;
  bool Partner = false;
  bool CanAck = false;
  bool Acked = false;
  std::string Tab;
};

// Builds whose channel is "direct" or "sideload" may open the web.
bool noticeLinksOutAllowed();
// The switch is on and the feature can work on this build; a store error reads as off.
bool noticesEnabled(const Context& ctx, const Deps& deps);
// A signed-in manager, admin or super admin who holds "notices.view".
bool noticesCanAcknowledge(const Deps& deps, http::Request& r);
std::string noticeBody(std::string_view body);
noticeRowView newNoticeRow(const cloud::CloudNotice& n, bool open, bool can_ack, std::string_view tab);
// "GET /notices/strip", and the acknowledgement made from the strip.
void stripFragment(http::ResponseWriter& w, http::Request& r, const Deps& deps);

void registerNoticesPages(auth::Router& router, const Deps& deps);

}  // namespace cv::pages
