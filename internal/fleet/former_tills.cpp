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
  bool active = false, retired = false;
  std::string name;
  std::vector<std::string> hashes;  // of the bearers it last held
};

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
  }
  return k;
}

bool proves(const Known& k, const FormerTillsAsked& asked, std::string_view id) {
  for (const auto& claim : asked.Proofs) {
    if (claim.TillID != id) continue;
    for (const auto& hash : k.hashes) {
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
    msg += '\n';
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), bearer_hash.data(), static_cast<int>(bearer_hash.size()),
       reinterpret_cast<const unsigned char*>(msg.data()), msg.size(), md, &len);
  return HexEncode(std::span<const unsigned char>(md, len));
}

Result<FormerTillsJudged> JudgeFormerTills(const Context& ctx, db::Querier& q, const FormerTillsAsked& asked) {
  std::set<std::string, std::less<>> named;
  for (const auto& id : asked.Named) {
    if (!id.empty()) named.insert(id);
  }
  if (!asked.Replaces.empty()) named.insert(asked.Replaces);
  const auto own = [&](std::string_view id) {
    return std::find(asked.OwnIDs.begin(), asked.OwnIDs.end(), id) != asked.OwnIDs.end();
  };

  FormerTillsJudged out;
  std::set<std::string, std::less<>> proven;
  std::vector<std::pair<std::string, Known>> unproven;
  for (const auto& id : named) {
    if (own(id)) {
      if (!out.Refused) out.Refused = FormerTillsJudged::Refusal{.ID = id, .OwnID = true};
      continue;
    }
    auto k = knownAs(ctx, q, id);
    if (!k) return Fail(k.error());
    if (!k->active && !k->retired) {
      out.Unknown.push_back(id);
      continue;
    }
    if (id != asked.Replaces && !proves(*k, asked, id)) {
      unproven.emplace_back(id, std::move(*k));
      continue;
    }
    proven.insert(id);
    if (k->active) out.Retire.push_back(id);
    // What the till proved it was, it was before too; but an id that is
    // another till on the roster now stays that till's.
    auto before = TillsRepo().FormerIDs(ctx, q, id);
    if (!before) return Fail(before.error());
    for (auto& earlier : *before) {
      if (own(earlier)) continue;
      auto e = knownAs(ctx, q, earlier);
      if (!e) return Fail(e.error());
      if (!e->active) proven.insert(std::move(earlier));
    }
  }
  for (auto& [id, k] : unproven) {
    if (proven.contains(id) || out.Refused) continue;
    out.Refused = FormerTillsJudged::Refusal{.ID = id, .Name = k.name};
  }
  out.Proven.assign(proven.begin(), proven.end());
  return out;
}

}  // namespace cv::fleet
