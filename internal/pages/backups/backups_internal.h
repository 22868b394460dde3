#pragma once
// What the package's screens share: who did an act, and its audit row.

#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace cv::http {
class Request;
}
namespace cv::pages {
struct Deps;
struct elevationCheck;
}  // namespace cv::pages

namespace cv::pages::backups {

struct Approval {
  std::string actor;
  std::string blocked;  // the signed-in user when someone else approved
};

// The approver of a PIN approval is the actor, the signed-in user the blocked one.
Approval actorOf(const elevationCheck& check, http::Request& r);
// One audit row "backup"/"-" at the current time; a failure is logged.
void auditRow(const Deps& deps, http::Request& r, std::string_view action, const Approval& who,
              const nlohmann::json& details);
// "backup.last_copied_at" now; a failure is logged.
void recordBackupCopied(const Deps& deps, http::Request& r);

}  // namespace cv::pages::backups
