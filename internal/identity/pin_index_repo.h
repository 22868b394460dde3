#pragma once
// The index that finds the member of staff a typed PIN belongs to without a
// key derivation per account (table pin_index): one row per user with the
// keyed tag of the user's PIN, the id of the key that made it and the PIN
// hash it was made for. The store never sees a PIN or the key; callers hand
// it the tag. A row made under another key, or for a hash the user no longer
// has, says nothing about the user, who is then found by trying the hash.
//
// PINIndexRepo holds nothing and is safe from any thread; every operation
// runs on the querier it is given. Failures come back as "pin index: ...".

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/db/db.h"
#include "internal/identity/auth_repo.h"

namespace cv::identity {

struct PINCandidate {
  UserRow User;
  bool Indexed = false;  // its current row carries the tag; otherwise only its hash can tell
};

class PINIndexRepo {
 public:
  // The active users with a PIN whom the tag may belong to, in the order
  // ListActiveUsersWithPIN gives them: those whose current row (made under
  // key_id for their stored hash) carries the tag, and those without one.
  Result<std::vector<PINCandidate>> Candidates(const Context& ctx, db::Querier& q, std::string_view tag,
                                               std::string_view key_id) const;
  // The user's row, replacing any earlier one.
  Status Put(const Context& ctx, db::Querier& q, std::string_view user_id, std::string_view tag,
             std::string_view key_id, std::string_view pin_hash) const;
  // Whether any row exists, under whatever key.
  Result<bool> Any(const Context& ctx, db::Querier& q) const;
};

}  // namespace cv::identity
