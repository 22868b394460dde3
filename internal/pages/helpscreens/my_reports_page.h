#pragma once
// "My reports": what this till reported, delivered or still waiting on it,
// with the last status it knows. The page makes no network call.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/time.h"

namespace cv {
class Context;
}
namespace cv::db {
class DB;
}
namespace cv::auth {
class Router;
}

namespace cv::pages {
struct Deps;
}  // namespace cv::pages

namespace cv::pages::helpscreens {


// One delivered report as the sent-reports store keeps it.
struct SentReport {
  std::string ID;
  std::string Note;
  Time CapturedAt;
  bool HadAudio = false;
  bool HadVideo = false;
  int64_t ImageCount = 0;
  std::string Status;            // "sent" when stored empty
  std::string GithubIssueState;  // "open", "closed_completed", "closed_not_planned" or empty
};

// The delivered reports, newest first. Until a source is installed no report
// reads as delivered.
struct SentReports {
  std::function<Result<std::vector<SentReport>>(const Context&, int limit)> List;
  std::function<Result<int64_t>(const Context&)> Count;
};
void SetSentReportsSource(SentReports source);
// The sent-reports store of the database as that source.
SentReports SentReportsOf(std::shared_ptr<db::DB> db);

// The message key of a delivered report's status.
std::string issueReportDisplayStatusKey(std::string_view status, std::string_view ticket_state);

// "GET /my-reports" (permission "reports").
void registerMyReportsPage(auth::Router& router, const Deps& deps);

}  // namespace cv::pages::helpscreens
