#pragma once
// The kept basket: the register basket as it stood at its last change, one
// row in kept_basket, so that a sale in progress when the till stops (an
// update, a restart, a kill, a power cut) is found again at the next start.
// Every write carries the basket's change number (Seq) and is taken only
// over an older one, so that of two writes racing the newer basket stays,
// and a sale's own transaction can settle it (Settle) beyond any write of the
// basket it sold that is still on its way.
//
// KeptBasketRepo holds nothing: every operation runs on the querier it is
// given. Failures come back wrapped with the operation, never logged here.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace cv::db {
class Querier;
}

namespace cv::heldsales {

// One line of the kept basket: its key, its place among the lines (the
// row's own key: a place is never two lines') and the line as a held sale's
// snapshot writes it.
struct KeptLine {
  std::string Key;
  int64_t Ord = 0;
  std::string Line;
  bool operator==(const KeptLine&) const = default;
};

// What a write changes of the kept basket's lines.
struct KeptLineChanges {
  bool Replace = false;            // every line row goes first (what is on disk is not known)
  std::vector<KeptLine> Put;       // written, or written again
  std::vector<int64_t> Drop;       // the places of lines that went
};

struct KeptBasket {
  int64_t Seq = 0;
  // The basket as a held sale's snapshot less its lines, which Lines holds;
  // one of an earlier build may hold them. "" when no sale is open.
  std::string Payload;
  std::string Holder;   // the user who worked on it last, "" for nobody known
  // The held sale the basket was resumed from; all empty for a new sale.
  std::string OriginID;
  std::string OriginLabel;
  std::string OriginCreatedAt;
  bool OriginClaimed = false;
  bool OriginPrimarySynced = false;
  // The basket's payment under way or of open outcome (pos::KeptTender as
  // JSON); "" when none is open.
  std::string Tender;
  std::string KeptAt;  // when written, UTC "YYYY-MM-DD HH:MM:SS" (set by Keep)
  std::vector<KeptLine> Lines;  // in their order (Get fills it)
  bool operator==(const KeptBasket&) const = default;
};

class KeptBasketRepo {
 public:
  // Writes k (its KeptAt as now; its Lines are not read) and the line
  // changes, in one transaction (q's own where q is one), unless the row
  // holds a change as new or newer; answers whether it was written.
  Result<bool> Keep(const Context& ctx, db::Querier& q, const KeptBasket& k,
                    const KeptLineChanges& lines = {.Replace = true}) const;
  // The row, or none.
  Result<std::optional<KeptBasket>> Get(const Context& ctx, db::Querier& q) const;
  // No sale is open any more as of change seq (a sale stored, in its own
  // transaction): the row's basket and its lines go and its number is at
  // least seq, so no write of the basket before it is taken after it.
  Status Settle(const Context& ctx, db::Querier& q, int64_t seq) const;
  // The row goes: a restored copy's basket belongs to another time.
  Status Drop(const Context& ctx, db::Querier& q) const;
};

}  // namespace cv::heldsales
