#pragma once
// The shop's dining tables and their claims. A table is a named spot on a
// 1000 × 1000 floor plan with a guest token (the name guest orders from the
// cloud give it); tables are disabled, never deleted. A claim says a live
// basket sits at the table: one per table in the whole shop, '' as till id
// for this till's own, another till's id for the claims the main till keeps
// for its tills, which give way once that till has been silent. Occupancy is
// never stored: it is read from the held sales at the table and its claim.
//
// TablesRepo holds nothing: every operation runs on the querier it is given;
// the two of more than one statement join a transaction they are given or
// begin their own. Times are RFC 3339 in UTC from internal/clock. Failures
// come back wrapped with the operation ("update table: ..."); a missing row
// of a write is "<operation>: <id> not found".

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/time.h"

namespace cv::db {
class Querier;
}

namespace cv::tables {

// Every stored centre lies this far inside the canvas: 65..935.
inline constexpr int kTableEdgeInset = 65;
inline constexpr int kCanvasSize = 1000;

struct Table {
  std::string ID;
  std::string Label;
  std::string AreaZone;
  int SeatCount = 0;
  std::string Shape;  // "rect" or "round"
  int PosX = 0;
  int PosY = 0;
  bool Enabled = false;
  std::string CreatedAt;
  std::string UpdatedAt;
  bool operator==(const Table&) const = default;
};

struct TableWithState {
  Table T;
  bool Occupied = false;
  std::string OccupiedSince;  // the earliest held sale or claim time, as stored; "" when free
  bool HasLiveClaim = false;
  std::string ClaimTillID;    // "" for this till's own claim or none
  std::string ClaimTillName;  // "" when the till row is missing
  bool ClaimTillOnline = false;  // meaningful only with HasLiveClaim
};

struct TableReleaseResult {
  bool Released = false;               // a claim was removed
  bool StillHeld = false;              // a held sale still sits at the table
  bool OtherTillRecentlySeen = false;  // the claim was another till's, seen since the cut-off
  std::string OtherTillID;             // set only with OtherTillRecentlySeen
  bool operator==(const TableReleaseResult&) const = default;
};

struct GuestTable {
  std::string Token;
  std::string Label;
  bool operator==(const GuestTable&) const = default;
};

struct FoundTable {
  Table T;
  bool Found = false;
};

// 16 random bytes as 32 lower-case hex digits.
Result<std::string> NewTableGuestToken();

class TablesRepo {
 public:
  // --- Tables -------------------------------------------------------------
  // Writes clamp the position into the canvas and a negative seat count to 0;
  // a shape other than "rect" or "round" writes nothing.

  // By area, then label.
  Result<std::vector<Table>> ListTables(const Context& ctx, db::Querier& q) const;
  // Enabled, with a new guest token; answers the new id.
  Result<std::string> CreateTable(const Context& ctx, db::Querier& q, std::string_view label, std::string_view area,
                                  int seats, std::string_view shape, int x, int y) const;
  // Where a table added without a position goes: the middle of the plan
  // while no enabled table is near it, else the free spot of a grid of
  // table-sized cells nearest the middle (rows before columns on equal
  // distance); the middle again when every cell is taken.
  struct Spot {
    int X = 0, Y = 0;
    bool operator==(const Spot&) const = default;
  };
  Result<Spot> NextFreeSpot(const Context& ctx, db::Querier& q) const;
  // Label, area, seats and shape; the position, enabled and token stay.
  Status UpdateTable(const Context& ctx, db::Querier& q, std::string_view id, std::string_view label,
                     std::string_view area, int seats, std::string_view shape) const;
  Status SetTablePosition(const Context& ctx, db::Querier& q, std::string_view id, int x, int y) const;
  Status SetTableEnabled(const Context& ctx, db::Querier& q, std::string_view id, bool enabled) const;
  Result<FoundTable> GetTable(const Context& ctx, db::Querier& q, std::string_view id) const;
  // Enabled or not (callers test Enabled); an empty token is never found.
  Result<FoundTable> TableByGuestToken(const Context& ctx, db::Querier& q, std::string_view token) const;
  // The guest token a table's printed QR code carries, given one first when
  // it has none (never replacing one set meanwhile); "" for an unknown id.
  Result<std::string> EnsureGuestToken(const Context& ctx, db::Querier& q, std::string_view id) const;
  // The enabled tables' tokens and labels (by area, label, id), at most
  // limit; tables without a token get one first, never replacing one set
  // meanwhile. A limit of 0 or less answers nothing and reads nothing.
  Result<std::vector<GuestTable>> GuestTables(const Context& ctx, db::Querier& q, int limit) const;

  // --- Claims ---------------------------------------------------------------

  // Free when no held sale but ignore_held sits at the table and no claim of
  // any till (this till's own included) is on it.
  Result<bool> IsTableFree(const Context& ctx, db::Querier& q, std::string_view table_id,
                           std::string_view ignore_held) const;
  // This till's own claim, unless the table is claimed by anyone already.
  Result<bool> ClaimTable(const Context& ctx, db::Querier& q, std::string_view table_id) const;
  // Drops this till's own claim only.
  Status ReleaseTableClaim(const Context& ctx, db::Querier& q, std::string_view table_id) const;
  // Drops every claim of this till's own (at start, before any basket).
  Status ClearLocalTableClaims(const Context& ctx, db::Querier& q) const;
  // The tables of this till's own claims made before the instant.
  Result<std::vector<std::string>> LocalClaimsBefore(const Context& ctx, db::Querier& q, Time before) const;
  // The claim for till ('' = this till): replaces the till's own earlier
  // claim (claimed_at moves to now), and the claim of another till not seen
  // since `since`; refused while a live other till, or this till's own
  // basket for a claim of another till, holds the table.
  Result<bool> ClaimTableForTill(const Context& ctx, db::Querier& q, std::string_view table_id,
                                 std::string_view till_id, Time since) const;
  // Drops the table's claim only when it is that till's.
  Status ReleaseTableClaimForTill(const Context& ctx, db::Querier& q, std::string_view table_id,
                                  std::string_view till_id) const;
  // Drops every claim of the till but those on the kept tables; an empty
  // till id does nothing, so this till's own claims are never touched.
  Status ReleaseAllTableClaimsForTill(const Context& ctx, db::Querier& q, std::string_view till_id,
                                      std::span<const std::string> keep) const;
  // A manager frees a stuck table, whoever holds it; held sales stay.
  Result<TableReleaseResult> ForceReleaseTableClaim(const Context& ctx, db::Querier& q, std::string_view table_id,
                                                    Time since) const;

  // --- State ------------------------------------------------------------------

  // Every table, disabled too, by area then label, with its occupancy and
  // claim; another till's claim is online when that till was seen at or
  // after online_since.
  Result<std::vector<TableWithState>> ListTablesWithState(const Context& ctx, db::Querier& q,
                                                          Time online_since) const;
};

}  // namespace cv::tables
