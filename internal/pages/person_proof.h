#pragma once
// A person's proof for the main till. A change that rests on a person (a
// staff account made, raised or given a PIN, a shop-wide setting) is taken
// by the main till from a till that follows it only with that person's
// proof: the PIN typed for the change, or the token the main till handed this
// till when the person signed in here with their PIN. This till keeps those
// tokens in memory only, one per person, until they expire (a restart or a
// sign-in while the main till was away leaves none: the change then asks for
// the PIN). Safe from any thread.

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/identity/auth_repo.h"
#include "internal/pages/wake_channel.h"

namespace cv {
class Context;
}

namespace cv::fleet {
struct TillRow;
}

namespace cv::pages {

struct Deps;

class personProofs {
 public:
  // Kept, and the waiter in WaitForArrival woken.
  void Put(std::string_view user_id, std::string token, Time expires_at);
  // The live token of the person; "" when none.
  std::string Get(std::string_view user_id) const;
  void Forget(std::string_view user_id);
  // Waits up to limit, or until ctx ends, for a proof put since this last
  // answered true; true when one came. For the one task whose work waits on
  // a person signing in again (the release of voucher reservations a
  // restart left without their cashier's proof).
  bool WaitForArrival(const Context& ctx, std::chrono::nanoseconds limit);

 private:
  struct proof {
    std::string token;
    Time expires_at;
  };
  mutable std::mutex mu_;
  std::map<std::string, proof, std::less<>> by_user_;
  WakeChannel arrived_;
};

// After a sign-in with the PIN on a till that follows a main till: asks the
// main till for the person's proof (2 s); a main till that does not answer
// or refuses leaves none, and the log says why.
void requestPersonProof(const Context& ctx, const Deps& deps, std::string_view user_id, std::string_view pin);
// On a satellite, which holds no staff PINs: the user the main till says
// the PIN is of, with their proof kept; nothing when it knows none or does
// not answer (2 s).
Result<std::optional<std::string>> signInThroughMain(const Context& ctx, const Deps& deps, std::string_view pin);
// The person's token for the main till, "" when this till holds none.
std::string personProofOf(const Deps& deps, std::string_view user_id);

// On the main till, for a change from till that rests on a person: the user
// it names, active, proven by their PIN or the proof this till handed that
// till (personProven), and holding permission when one is named. Which
// refusal it is otherwise, for the route to word; a store error is Err.
enum class personRefusal {
  kNone,
  kNoActor,       // no user named
  kUnknownActor,  // no such user here
  kUnproven,      // inactive, or neither PIN nor proof holds
  kNotPermitted,  // proven, but the role lacks the permission
  kStoreError,
};
struct provenPerson {
  std::optional<identity::UserRow> Person;  // set when proven (and permitted)
  personRefusal Refusal = personRefusal::kNone;
  std::optional<Error> Err;
};
provenPerson provePerson(const Context& ctx, const Deps& deps, const ::cv::fleet::TillRow& till,
                         std::string_view user_id, std::string_view pin, std::string_view proof,
                         std::string_view permission = {});

// On the main till: whether a change from till rests on the person user_id:
// their PIN (checked under the sign-in lock-out) when one came, else the
// proof this till handed that till. A wrong PIN or a lock-out is no proof; a
// store error is an error.
Result<bool> personProven(const Context& ctx, const Deps& deps, const ::cv::fleet::TillRow& till, std::string_view user_id,
                          std::string_view pin, std::string_view proof);

}  // namespace cv::pages
