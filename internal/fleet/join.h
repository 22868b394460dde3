#pragma once
// A till joins a main till: it enrols over pinned TLS (the enrol code names
// the main till's pin; a typed short code trusts the key it meets first),
// sends a re-joining till's unsent journal to the new main till, downloads
// the main till's redacted database and stages it with the till's new
// identity beside its own database. The next start applies both. Apart from
// the audit rows at its end the join changes nothing here; a step that fails
// after the enrolment removes what was staged and withdraws the enrolment.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/db/db.h"
#include "internal/netaccess/http.h"

namespace cv::lantls {
class PinnedClient;
}

namespace cv::fleet {

enum class joinErrKind : uint8_t {
  kBadCode,
  kRequestFailed,
  kUnreachable,
  kNotATill,
  kRefused,
  kNameTaken,
  kSnapshotFailed,
  kStageSnapshotFailed,
  kStageIdentityFailed,
  kNeedAddress,
  kBadAddress,
  kTooManyAttempts,
  kHasSales,
  kUnsentNotSent,
  kUnsentDayCloses,
  kReplaced,
  kNameInvalid,
  kNameTooLong,
  kTLSOnly,
  kSatelliteTLSOnly,
  kMainNoTLS,
  kUnsentSaleRefused,
  kFormerTillUnproven,
  // The till the code was made for, or the one this till proved it was, is
  // no longer that till: it joined again, was revoked, or was replaced since.
  kFormerTillRejoined,
  kFormerTillRevoked,
  kFormerTillReplaced,
};

// Every id this till has had in its shop ("sync.till_id" and the former ids
// its join kept), joining_as aside, in text order without blanks.
std::vector<std::string> formerTillIDs(const Context& ctx, db::DB& db, std::string_view joining_as = {});

// Whether the till holds completed or voided sales; one that cannot tell
// (no database, a failing store) does.
bool hasSalesHistory(const Context& ctx, db::DB* db);

// The kind's message key ("tills.join_error.bad_code", ...).
std::string_view joinErrKey(joinErrKind kind);

struct joinError {
  joinErrKind kind;
  std::string detail;  // fills the text's "%s"; may be empty
};
// An error whose text is the key, then ": " and the detail when there is one.
Error newJoinError(joinErrKind kind, std::string detail = {});
// The join error the error is or wraps; null for any other.
const joinError* asJoinError(const Error& err);
bool isJoinErrKind(const Error& err, joinErrKind kind);

// The TLS form of a main till's address: an https address as it is, an
// http one as https at the same host and port; none for anything else.
std::optional<std::string> tlsBaseOf(std::string_view base);

// The main till's address as people read it: host and port, no scheme.
std::string shownMainTillAddress(std::string_view base);

// http:// in front of a bare address, one trailing "/" dropped; none when it
// is not an http or https address of a host alone.
std::optional<std::string> primaryURLFromAddress(std::string_view typed);
// An http or https URL with a host.
bool validPrimaryBaseURL(std::string_view text);
// The receipt prefix the joined till uses: one naming a till number above 1
// ("T5-", "5-") stays; anything else becomes "T<till_no>-".
std::string joinedReceiptPrefix(std::string_view prefix, int64_t till_no);
// The join error kind of a main till's 403 refusal of plain HTTP.
std::optional<joinErrKind> plainRefusalKind(const netaccess::Response& resp);
// Whether the main till answered that it was replaced.
bool answerSaysReplaced(const netaccess::Response& resp);

struct JoinRequest {
  std::string base_url;  // the main till's address as the operator gave it
  std::string token;     // long token, short code or an approved pair request's token
  std::string name;      // this till's name
  std::string role;      // "additional" or "satellite"
  std::string pin;       // the main till's pin when known; "" trusts the first key met
  bool replace_confirmed = false;
};

struct JoinResult {
  std::string shop_name;
  std::string pin;  // the pin the enrolment went over
};

// What a join needs of this till.
struct JoinEnv {
  db::DB* db = nullptr;
  std::string db_path;
  std::string actor_id = "system";
  // The message key a name is refused with; "" for a usable name.
  std::function<std::string(std::string_view)> name_refusal;
  // Whether this till holds sales now; the sales store is asked when absent
  // (a till that cannot tell holds sales).
  std::function<bool(const Context&)> has_sales;
  // The client for one main till (pin "" accepts the key met first); a
  // pinned client with a 60 s limit when absent.
  std::function<std::shared_ptr<lantls::PinnedClient>(std::string pin)> client;
};

// Every error is a join error.
Result<JoinResult> completeJoin(const Context& ctx, const JoinEnv& env, const JoinRequest& req);

// The typed code (an enrol code, or a short code with the typed address).
Result<JoinResult> joinPrimary(const Context& ctx, const JoinEnv& env, std::string_view code, std::string_view address,
                               std::string_view name, bool replace_confirmed, std::string_view role);

// Asks the main till to drop a fresh enrolment (10 s, whatever the caller's
// context does); only logged when it fails.
void withdrawEnrolment(lantls::PinnedClient& client, std::string_view base, std::string_view bearer);

}  // namespace cv::fleet
