/*
 * Judges, by reads alone, which former ids a joining till may keep. JudgeFormerTills gathers the
 * named ids and the code's till into one sorted set, looks each up with knownAs and sorts it into
 * refused, unknown, unproven or taken. Later passes depend on that first one being complete: they
 * drop taken ids that another roster till holds, add the earlier ids of those that remain, and
 * only then refuse what is still unproven. The first refusal is the one kept, but the passes run
 * on, so Proven and Retire can be filled beside a refusal and a caller must look at Refused first.
 */
#include "internal/fleet/former_tills.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <set>

#include "internal/base/hex.h"
#include "internal/fleet/tills_repo.h"
#include "internal/secrets/keystore.h"

namespace cv::fleet {

namespace {

constexpr std::string_view kFormerProofLabel = "corvane former till";

// What this main till knows of an id: a till on its roster, a retired one,
// or nothing.
struct Known {
  // Both false means the id is known neither on the roster nor among the retired.
  bool active = false, retired = false;
  std::string name;
  std::string why;                  // a retired till's: "revoked", "rejoined" or "promoted"
  std::vector<std::string> hashes;  // of the bearers it last held
};

// The roster is asked first, and an id found there is not looked up among the retired, so at most
// one of active and retired is set.
Result<Known> knownAs(const Context& ctx, db::Querier& q, std::string_view id) {
  TillsRepo tills;
  Known k;
  auto hashes = tills.BearerHashesByID(ctx, q, id);
  if (!hashes) return Fail(hashes.error());
  if (hashes->found) {
    k.active = true;
    k.hashes = {hashes->current, hashes->prev};
    auto name = tills.NameOnRecord(ctx, q, id);
    if (!name) return Fail(name.error());
    k.name = std::move(*name);
    return k;
  }
  auto retired = tills.RetiredByID(ctx, q, id);
  if (!retired) return Fail(retired.error());
  if (*retired) {
    k.retired = true;
    k.hashes = {(*retired)->BearerHash, (*retired)->BearerPrevHash};
    k.name = (*retired)->Name;
    k.why = (*retired)->Why;
  }
  return k;
}

bool proves(const Known& k, const FormerTillsAsked& asked, std::string_view id) {
  for (const auto& claim : asked.Proofs) {
    if (claim.TillID != id) continue;
    for (const auto& hash : k.hashes) {
      // The current and the previous hash both serve, so a proof made from the bearer before the
      // last change still counts. An empty hash is skipped: it is no secret, and anyone could make
      // a proof keyed with it.
      if (!hash.empty() && secrets::EqualConstantTime(claim.Proof, FormerTillProof(hash, id, asked.Token))) return true;
    }
  }
  return false;
}

}  // namespace

std::string FormerTillProof(std::string_view bearer_hash, std::string_view former_id, std::string_view token) {
  std::string msg;
  for (std::string_view part : {kFormerProofLabel, former_id, token}) {
    msg.append(part);
    // Ending each part with a newline keeps the boundaries in the message; without it the id T1
    // with token 2a and the id T12 with token a would give the same proof.
    msg += '\n';
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // The key is the text of bearer_hash as passed, so both sides must hold the hash in the same
  // written form.
  HMAC(EVP_sha256(), bearer_hash.data(), static_cast<int>(bearer_hash.size()),
       reinterpret_cast<const unsigned char*>(msg.data()), msg.size(), md, &len);
  return HexEncode(std::span<const unsigned char>(md, len));
}

Result<FormerTillsJudged> JudgeFormerTills(const Context& ctx, db::Querier& q, const FormerTillsAsked& asked) {
  using Changed = FormerTillsJudged::Changed;
  TillsRepo tills;
  std::set<std::string, std::less<>> named;
  for (const auto& id : asked.Named) {
    if (!id.empty()) named.insert(id);
  }
  const std::string& code_for = asked.Replaces.ID;
  // The code's till is judged even when the joining till does not name it; the set keeps it from
  // being judged twice when it does.
  if (!code_for.empty()) named.insert(code_for);
  const auto own = [&](std::string_view id) {
    return std::find(asked.OwnIDs.begin(), asked.OwnIDs.end(), id) != asked.OwnIDs.end();
  };

  FormerTillsJudged out;
  const auto refuse = [&](FormerTillsJudged::Refusal r) {
    if (!out.Refused) out.Refused = std::move(r);
  };
  std::set<std::string, std::less<>> proven;
  std::vector<std::pair<std::string, Known>> unproven, taken;
  for (const auto& id : named) {
    if (own(id)) {
      refuse({.ID = id, .OwnID = true});
      continue;
    }
    auto k = knownAs(ctx, q, id);
    if (!k) return Fail(k.error());
    const bool by_code = id == code_for;
    if (!k->active && !k->retired) {
      if (!by_code) {
        out.Unknown.push_back(id);
        continue;
      }
      // The code's till is gone from here since (a withdrawn enrolment).
      auto name = tills.NameOnRecord(ctx, q, id);
      if (!name) return Fail(name.error());
      refuse({.ID = id, .Name = std::move(*name), .Why = Changed::kRevoked});
      continue;
    }
    // The manager's word stands in for a proof. Other unproven ids wait, since a proven id may
    // still bring them in as its own earlier ones.
    if (!by_code && !proves(*k, asked, id)) {
      unproven.emplace_back(id, std::move(*k));
      continue;
    }
    if (by_code && asked.Replaces.OnRoster && !k->active) {
      refuse({.ID = id, .Name = k->name, .Why = k->why == "rejoined" ? Changed::kRejoined : Changed::kRevoked});
      continue;
    }
    proven.insert(id);
    if (k->active) out.Retire.push_back(id);
    taken.emplace_back(id, std::move(*k));
  }

  // A till on the roster that holds an id as its own is that till now,
  // unless this join retires it as well.
  const auto heldElsewhere = [&](std::string_view id) -> Result<std::optional<TillRow>> {
    // Reads out.Retire, so it gives a right answer only after the loop above has judged every
    // named id.
    auto holders = tills.RosterTillsHolding(ctx, q, id);
    if (!holders) return Fail(holders.error());
    for (auto& h : *holders) {
      if (std::find(out.Retire.begin(), out.Retire.end(), h.ID) == out.Retire.end()) return std::optional(std::move(h));
    }
    return std::optional<TillRow>();
  };
  for (const auto& [id, k] : taken) {
    auto holder = heldElsewhere(id);
    if (!holder) return Fail(holder.error());
    if (!*holder) continue;
    proven.erase(id);
    refuse({.ID = id,
            .Name = k.name,
            .Why = k.retired && k.why == "rejoined" ? Changed::kRejoined : Changed::kReplaced,
            .NowName = (*holder)->Name});
  }
  // What the till proved it was, it was before too; but an id that is
  // another till on the roster now, or such a till's own, stays that till's.
  for (const auto& [id, k] : taken) {
    // An id dropped in the loop above brings none of its earlier ids with it.
    if (!proven.contains(id)) continue;
    auto before = tills.FormerIDs(ctx, q, id);
    if (!before) return Fail(before.error());
    for (auto& earlier : *before) {
      if (own(earlier)) continue;
      auto e = knownAs(ctx, q, earlier);
      if (!e) return Fail(e.error());
      // An earlier id that is on the roster or held there is left out quietly; it was not
      // necessarily named, so it is no reason here to refuse the join.
      if (e->active) continue;
      auto holder = heldElsewhere(earlier);
      if (!holder) return Fail(holder.error());
      if (!*holder) proven.insert(std::move(earlier));
    }
  }
  for (auto& [id, k] : unproven) {
    // Say T2 is proven and T1 is recorded as its former id: T1, named without a proof, was added
    // above and passes. Without that record it refuses the join here.
    if (proven.contains(id)) continue;
    refuse({.ID = id, .Name = k.name});
  }
  out.Proven.assign(proven.begin(), proven.end());
  return out;
}

}  // namespace cv::fleet
