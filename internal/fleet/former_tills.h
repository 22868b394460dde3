#pragma once
// Which of the ids a joining till names as its former selves the main till
// keeps as that till's. A former id makes the sales and holds the main
// till's books hold under it the joining till's own, to refund and void, so
// naming one proves nothing: a pairing code only lets a till in. The main
// till keeps an id when
//   - the joining till proves it held it: with a proof made from that id's
//     bearer (FormerTillProof), checked against the hash of the bearer the
//     main till last knew it by, on the roster or among the retired tills;
//   - or the manager who made the pairing code said which till it replaces;
// and with it the former ids recorded for that id then (but an id that is
// now another till on the roster, or that such a till holds). A proven id
// still on the roster is retired by the join, so the till joins under its
// own name. A named id that is the main till's own, or a till on the roster
// or retired here that the joining till does not prove, refuses the join;
// one this main till knows nothing of is passed over.
//
// Either way the id must still be the till it was: a till the code was
// made for must stand as it stood then (on the roster still, or retired and
// taken by no till since), and no till on the roster may hold a proven id
// as its own (it joined again, or was replaced) unless this join retires
// that till too. Otherwise the join is refused and records nothing. Reads
// only.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/db/querier.h"
#include "internal/fleet/enrol_tokens.h"

namespace cv::fleet {

// The proof a joining till gives that it held former_id: HMAC-SHA256 keyed
// with the hash of that id's bearer (BearerHash), over the id and the
// pairing credential as the join sends it ("token"), so it serves that one
// enrolment only; 64 lower-case hexadecimal digits.
std::string FormerTillProof(std::string_view bearer_hash, std::string_view former_id, std::string_view token);

struct FormerTillClaim {
  std::string TillID;
  std::string Proof;
};

struct FormerTillsAsked {
  std::vector<std::string> Named;       // the ids the joining till names
  std::vector<FormerTillClaim> Proofs;  // its proofs of them
  std::string Token;                    // the credential as it sent it
  ReplacedTill Replaces;                // the till the code's manager said it replaces, as it stood then
  std::vector<std::string> OwnIDs;      // the main till's own ids
};

struct FormerTillsJudged {
  std::vector<std::string> Proven;  // to record as the joining till's, in text order
  std::vector<std::string> Retire;  // proven ids still on the roster
  // Why a till the joining till stands for is no longer the one it was.
  enum class Changed {
    kNo,        // unproven (or the main till's own id)
    kRejoined,  // it joined again since (by itself, or as the till a code replaced)
    kRevoked,   // it was taken off the roster since the code was made
    kReplaced,  // another till was said to replace it, or proved it, since
  };
  struct Refusal {
    std::string ID;
    std::string Name;  // the till's name here; "" for the main till itself
    bool OwnID = false;
    Changed Why = Changed::kNo;
    std::string NowName;  // the till on the roster that holds it now; ""
  };
  std::optional<Refusal> Refused;    // the first id that refuses the join
  std::vector<std::string> Unknown;  // named, known nowhere here: passed over
};

Result<FormerTillsJudged> JudgeFormerTills(const Context& ctx, db::Querier& q, const FormerTillsAsked& asked);

}  // namespace cv::fleet
