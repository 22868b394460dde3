#pragma once
// Moving a till that belongs to a cloud shop into another shop. A pairing
// code of the other shop becomes a move when the cloud supports it: the
// cloud moves the device at once, or lets the move wait until an operator at
// the till approves or declines it, signed with the till's approval key.
// Waiting moves also come with the sync answer. Three wrong manager PINs lock
// a move; ended moves stay listed for a day. The lists live in memory only.
// Safe from any thread.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/time.h"
#include "internal/cloud/enrol/enrol.h"

namespace cv::enroll {

extern const Error ErrNoPendingMove;      // "no pending move with that id"
extern const Error ErrMoveMismatch;       // "the move no longer matches this till's shop"
extern const Error ErrNoApprovalKey;      // "this till has no usable approval key"
extern const Error ErrCloudUnreachable;   // "the cloud could not be reached"
extern const Error ErrHistoryLeftBehind;  // "this till's previous shop cannot vouch for it; ..."
extern const Error ErrMoveLocked;         // "the move is locked after three wrong PINs"
extern const Error ErrMoveExpired;        // "the move has expired"

struct PendingMove {
  std::string MoveID, SourceStore, TargetStore, TargetName, Nonce;
  Time ExpiresAt{};
  std::string ExpiresRaw;  // as the cloud sent it; part of the signed decision
};

struct EndedMove {
  std::string MoveID, TargetName, Status;
  Time At{};
};

// Details of the errors of a pairing that became a waiting move, and of a
// move or decision the cloud refused.
struct MovePendingError {
  PendingMove Move;  // "pair: the move waits for this till's approval"
};
struct MoveRefusedError {
  int Status = 0;
  std::string Code, UsableFrom, FailureCode;  // "move refused: <status> <code>"
};

// Whether the cloud at that endpoint supports moves (asked at most every 5 minutes).
bool MoveCapable(const Context& ctx, std::string_view endpoint);
// Whether a pairing code would be offered as a move on this till.
bool PairWouldMove(const Context& ctx, const config::Config& cfg, Settings& settings);

// This shop's waiting moves (at most 8), earliest expiry first, until a day after they expired.
std::vector<PendingMove> PendingMoves(const config::Config& cfg);
// The moves ended within the last day (at most 32), newest first.
std::vector<EndedMove> EndedMoves();
// True from the third wrong PIN for the move on: it is to be locked.
bool RecordWrongMovePIN(std::string_view move_id);
// Declines the move in the cloud when it can and lists it as "locked".
void LockMove(const Context& ctx, const config::Config& cfg, Settings& settings, std::string_view move_id);

struct MoveDecision {
  std::string Decision, TargetName, NewStoreID;  // the new store only after an approval
  std::optional<Error> Err;
};
// "approve" or "decline", signed and sent; refused without a cloud call for a
// move that is unknown, ended, expired or locked.
MoveDecision DecideMove(const Context& ctx, const config::Config& cfg, Settings& settings, std::string_view move_id,
                        std::string_view decision);

// Whether the till has sales history, and forgetting which sales days went
// to the cloud after a move; either may be empty.
void SetMoveHooks(std::function<Result<bool>(const Context&)> has_history,
                  std::function<Status(const Context&)> rollup_reset);

}  // namespace cv::enroll
