#pragma once
// The main till's roster of the tills paired with it (table tills) and which
// of them have proved themselves over pinned LAN TLS (till_tls_pinned). The
// main till never stores a bearer, only its SHA-256 hash: a calling till is
// found by the hash of what it presents. While a till switches to a rotated
// bearer its previous one stays accepted: without time limit until the new
// one is first used, then for 600 s.
//
// On a till that follows a main till the roster is a copy without any
// credentials. TillsRepo holds nothing; every operation runs on the querier it
// is given. Failures come back wrapped with the operation, never logged.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/db/querier.h"

namespace cv::fleet {

inline constexpr std::string_view kRoleAdditional = "additional";
inline constexpr std::string_view kRoleSatellite = "satellite";

struct TillRow {
  std::string ID;
  std::string Name;
  std::string EnrolledAt;  // as stored: "YYYY-MM-DD HH:MM:SS" UTC
  std::string LastSeenAt;  // RFC 3339 UTC, empty when never seen
  std::string Role;
  bool TLSPinned = false;
  bool BearerPrev = false;     // the till presented its previous bearer
  bool BearerPending = false;  // ... while the current one was never used
  bool RotateDue = false;      // the main till should ask it to rotate
  bool operator==(const TillRow&) const = default;
};

struct RoleLookup {
  std::string role;  // the role before the call, for SetRole
  bool found = false;
};

struct BearerLookup {
  bool found = false;
  // Filled when found; when an expired previous bearer was refused, only ID
  // and BearerPrev are set, so the caller can log the refusal.
  TillRow till;
};

struct ProofHashes {
  std::string current;
  std::string pending_prev;  // only while the current bearer was never used
  bool found = false;
};

// Whether two till names are one: blanks at either end and letter case
// (Unicode simple folding) aside.
bool SameTillName(std::string_view a, std::string_view b);

// The SHA-256 of a bearer as 64 lower-case hexadecimal digits.
std::string BearerHash(std::string_view bearer);

// A till that is no longer on the roster (table retired_tills): revoked,
// retired by its own re-join ("rejoined"), or on the roster a promoted till
// copied from the main till it followed ("promoted", without hashes). The
// hashes only check a re-joining till's proof that it held the id.
struct RetiredTill {
  std::string ID;
  std::string Name;
  std::string BearerHash;      // "" when none is known here
  std::string BearerPrevHash;  // ""
  std::string RetiredAt;       // RFC 3339 UTC
  std::string Why;
  bool operator==(const RetiredTill&) const = default;
};

// The hashes of the bearers a till on the roster holds or held last.
struct BearerHashes {
  std::string current;
  std::string prev;  // "" when none
  bool found = false;
};

struct EnrolledTill {
  std::string ID;
  int TillNo = 0;
  std::string Prefix;  // the receipt prefix granted ("2-", or the kept "T3-")
  bool operator==(const EnrolledTill&) const = default;
};

class TillsRepo {
 public:
  // Enrols a till with the main till and grants it a receipt lane, in one
  // transaction (joining the caller's when given one). A re-joining till
  // keeps the lane it asks for ("T3-") while no till or receipt uses that
  // number in either form and the number was granted here before (at most
  // "shop.till_no_high_water"); every other till gets the next number never
  // granted, so one till asking for "9999-" cannot use up the numbers.
  // role is "additional" or "satellite".
  Result<EnrolledTill> EnrolTillPrefix(const Context& ctx, db::Querier& q, std::string_view name,
                                       std::string_view bearer_hash, std::string_view role,
                                       std::string_view requested_prefix) const;
  // Whether a receipt number the till pushes is in a lane of its own: the
  // lane granted it, or one it numbered in under an id it had before it
  // joined again (as it proved them, till_former_ids). A till of an older
  // build, granted no lane, is refused only a lane another till has or had
  // or this till numbers in. "T3-" and "3-" are one lane, as when granted.
  Result<bool> InOwnReceiptLane(const Context& ctx, db::Querier& q, std::string_view till_id,
                                std::string_view receipt_no) const;

  Result<RoleLookup> RoleByID(const Context& ctx, db::Querier& q, std::string_view till_id) const;
  // "additional" or "satellite" only. Answers the role the till had; writing
  // the same role changes nothing.
  Result<RoleLookup> SetRole(const Context& ctx, db::Querier& q, std::string_view till_id, std::string_view role) const;
  // The name as given (callers trim and check it); whether the row changed.
  Result<bool> UpdateName(const Context& ctx, db::Querier& q, std::string_view till_id, std::string_view name) const;
  // Newest enrolment first; the flags stay false.
  Result<std::vector<TillRow>> ListTills(const Context& ctx, db::Querier& q) const;
  // The till's name: its row's, else (a till revoked or withdrawn, whose row
  // is gone) the newest name the audit trail recorded for it; "" when
  // neither knows one.
  Result<std::string> NameOnRecord(const Context& ctx, db::Querier& q, std::string_view till_id) const;
  // Whether another till (skip_id aside, when not empty) bears the name, blanks
  // at either end and letter case (Unicode simple folding) aside.
  Result<bool> NameTakenExcept(const Context& ctx, db::Querier& q, std::string_view name,
                               std::string_view skip_id) const;
  // The first pinning time stays.
  Status MarkTLSPinned(const Context& ctx, db::Querier& q, std::string_view till_id) const;
  // The ids the till had in the shop before it joined again, as it proved
  // them at its join (JudgeFormerTills): the sales these books hold under
  // them are its own (sales::SalesRepo::SaleOfTill), and so are the holds.
  // Blank ids, its own and those beyond kMaxFormerTillIDs are passed over.
  static constexpr size_t kMaxFormerTillIDs = 64;
  Status RecordFormerIDs(const Context& ctx, db::Querier& q, std::string_view till_id,
                         const std::vector<std::string>& former) const;
  // True only with at least one till and none unpinned.
  Result<bool> AllTillsTLSPinned(const Context& ctx, db::Querier& q) const;
  // At most one write per till in 10 s.
  Status TouchLastSeen(const Context& ctx, db::Querier& q, std::string_view till_id) const;
  // With its pin row and its former ids (a withdrawn enrolment); a missing
  // id is no error.
  Status DeleteTill(const Context& ctx, db::Querier& q, std::string_view till_id) const;
  // Takes the till off the roster (its row and pin row) and keeps it as
  // retired, with its bearer hashes and why ("revoked" or "rejoined"); false
  // when no till bears the id.
  Result<bool> RetireTill(const Context& ctx, db::Querier& q, std::string_view till_id, std::string_view why) const;
  // The retired till of that id; none when there is none.
  Result<std::optional<RetiredTill>> RetiredByID(const Context& ctx, db::Querier& q, std::string_view till_id) const;
  // The retired tills that have a name, newest first.
  Result<std::vector<RetiredTill>> ListRetired(const Context& ctx, db::Querier& q) const;
  // The tills a joining till may be said to replace, by name: those on the
  // roster, then the retired ones (newest first, at most kMaxReplaceable)
  // that no till on the roster proved it was. Only ID and Name are set.
  static constexpr size_t kMaxReplaceable = 50;
  Result<std::vector<TillRow>> Replaceable(const Context& ctx, db::Querier& q) const;
  // The bearer hashes of the till on the roster (found false when none).
  Result<BearerHashes> BearerHashesByID(const Context& ctx, db::Querier& q, std::string_view till_id) const;
  // The former ids recorded for the till, in text order.
  Result<std::vector<std::string>> FormerIDs(const Context& ctx, db::Querier& q, std::string_view till_id) const;
  // The id the cloud holds a till's sales under, of the ids it had in the
  // shop: the first of its line of re-joins (the former id recorded for it
  // that had none before it), so that its sales, whichever of its ids these
  // books hold them under and whichever till posts them, reach the cloud
  // under one id. CloudTillIDs lists every id whose cloud id is another;
  // CloudTillID answers for one, with former as ids it had besides those
  // recorded here (what the main till it followed proved of it).
  Result<std::vector<std::pair<std::string, std::string>>> CloudTillIDs(const Context& ctx, db::Querier& q) const;
  Result<std::string> CloudTillID(const Context& ctx, db::Querier& q, std::string_view till_id,
                                  const std::vector<std::string>& former = {}) const;
  // The tills on the roster that record former_id as one of their former
  // ids, newest enrolment first; only ID and Name are set.
  Result<std::vector<TillRow>> RosterTillsHolding(const Context& ctx, db::Querier& q,
                                                  std::string_view former_id) const;
  // The rows no bearer authenticates (the roster a till copied from the main
  // till it followed), with their pinning and sales-copy acknowledgements.
  // They stay known as retired ("promoted"), but the row of own_id (this
  // till itself, as that main till named it).
  Status DropRosterCopy(const Context& ctx, db::Querier& q, std::string_view own_id = {}) const;

  // The till whose current or previous bearer hash is presented, at now: moves
  // the bearer pair on (the first use of a new bearer starts the grace window,
  // an expired previous bearer is cleared and refused) and stamps the till as
  // seen (at most once in 10 s).
  Result<BearerLookup> TillByBearerHashAt(const Context& ctx, db::Querier& q, std::string_view presented_hash,
                                          Time now) const;
  // Compare-and-set on the presented hash: the current one, or the previous
  // one while the current was never used. Whether the row changed.
  Result<bool> RotateBearer(const Context& ctx, db::Querier& q, std::string_view till_id,
                            std::string_view presented_hash, std::string_view new_hash, Time issued_at) const;
  Result<ProofHashes> ProofHashesByID(const Context& ctx, db::Querier& q, std::string_view till_id) const;
};

}  // namespace cv::fleet
