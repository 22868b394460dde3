#pragma once
// The record of each issue report the cloud took: what went with it, the
// delivery status the cloud last reported, and once it became a ticket on the
// public code host, the ticket's address and state. The report list reads the
// newest records and their count.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/time.h"

namespace cv::db {
class DB;
}

namespace cv::cloud {

// Ticket addresses are kept only under this prefix.
inline constexpr std::string_view kTicketURLPrefix = "https://github.com/";

struct SentReport {
  std::string ID, Note;
  Time CapturedAt{};
  bool HadAudio = false, HadVideo = false;
  int64_t ImageCount = 0;
  std::string Status, GithubIssueURL, GithubIssueState;
  std::optional<Time> LastSyncedAt;
};

class IssueReportsRepo {
 public:
  explicit IssueReportsRepo(db::DB& db) : db_(&db) {}
  // An empty status stores "sent"; saving an id again keeps its ticket state
  // and last refresh.
  Status SaveSent(const Context& ctx, const SentReport& r) const;
  // Newest first.
  Result<std::vector<SentReport>> ListSent(const Context& ctx, int limit) const;
  Result<int64_t> CountSent(const Context& ctx) const;
  // An address off the code host or a state not known is stored as ''; an id
  // without a record is left alone.
  Status UpdateStatus(const Context& ctx, std::string_view id, std::string_view status, std::string_view ticket_url,
                      std::string_view ticket_state) const;

 private:
  db::DB* db_;
};

}  // namespace cv::cloud
