#pragma once
// Pairing requests on the main till (table pending_pairings): a device asks to
// join, a manager approves or denies, the device polls for the answer and
// enrols with the token it was given. Requests are short-lived: expired rows
// are ignored by every read but the device's poll, and deleted by the listing
// the approval screens use. The enrolment token is single-use: the enrolment
// consumes it in the transaction that creates the device's record.
//
// PairingRepo holds only its clock; failures come back wrapped, never logged.

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/db/querier.h"

namespace cv::fleet {

extern const Error ErrPendingPairingNotFound;  // "pending pairing not found or not pending"
extern const Error ErrApprovalKindChange;      // "approval cannot change a request between a till and a card reader"

inline constexpr std::string_view kRoleCardReader = "card_reader";

struct PendingPairingRow {
  std::string ID, DeviceName, Commitment, Token, RequestedAt, ExpiresAt, Status, RequestedRole, ServedPin;
  std::string Nonce;   // 64 hex digits the main till answered the request with; "" on older rows
  std::string Reveal;  // revealDigest of the device's secret and the nonce; "" until revealed
  bool operator==(const PendingPairingRow&) const = default;
};

struct PairingLookup {
  PendingPairingRow row;
  bool found = false;
  bool expired = false;  // only GetByIDForPoll answers expired rows
};

struct TokenRole {
  std::string role;
  bool found = false;
};

class PairingRepo {
 public:
  // The process clock unless a test gives its own.
  explicit PairingRepo(std::function<Time()> now = {});

  Result<std::string> CreatePendingRequest(const Context& ctx, db::Querier& q, std::string_view device_name,
                                           std::string_view commitment, std::chrono::seconds life) const;
  // role: "additional", "satellite" or "card_reader".
  Result<std::string> CreatePendingRequestWithRole(const Context& ctx, db::Querier& q, std::string_view device_name,
                                                   std::string_view commitment, std::string_view role,
                                                   std::string_view served_pin, std::chrono::seconds life,
                                                   std::string_view nonce = {}) const;
  // The unexpired pending requests.
  Result<int64_t> CountPending(const Context& ctx, db::Querier& q) const;
  // Stores what the device revealed, once, while the request is pending and
  // unexpired; whether it was stored now.
  Result<bool> RecordReveal(const Context& ctx, db::Querier& q, std::string_view id, std::string_view reveal) const;
  // Deletes every expired row, then the pending ones, oldest request first.
  Result<std::vector<PendingPairingRow>> ListPending(const Context& ctx, db::Querier& q) const;
  // The unexpired pending ones, deleting nothing.
  Result<std::vector<PendingPairingRow>> ListPendingReadOnly(const Context& ctx, db::Querier& q) const;
  // Any status, unexpired only.
  Result<PairingLookup> GetByID(const Context& ctx, db::Querier& q, std::string_view id) const;
  // Any status and age, as long as the row is there.
  Result<PairingLookup> GetByIDForPoll(const Context& ctx, db::Querier& q, std::string_view id) const;
  Status Approve(const Context& ctx, db::Querier& q, std::string_view id, std::string_view token,
                 std::chrono::seconds life) const;
  // role may be empty (kept); it may move a till request between "additional"
  // and "satellite", never between a till and a card reader.
  Status ApproveWithRole(const Context& ctx, db::Querier& q, std::string_view id, std::string_view token,
                         std::string_view role, std::chrono::seconds life) const;
  // Deletes an approved, unexpired request; whether one went.
  Result<bool> Consume(const Context& ctx, db::Querier& q, std::string_view id) const;
  // The role of the approved, unexpired request holding token.
  Result<TokenRole> RoleForToken(const Context& ctx, db::Querier& q, std::string_view token) const;
  // A card-reader request stays, denied and without token; any other goes.
  Status Deny(const Context& ctx, db::Querier& q, std::string_view id) const;

 private:
  std::string nowText() const;
  std::function<Time()> now_;
};

}  // namespace cv::fleet
