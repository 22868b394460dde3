// The key side of the uploader: before each upload the till must hold the
// shop's current key and the cloud must know it (by generation and
// fingerprint); a copy of the key goes to the cloud only while the owner chose
// so and the cloud does not refuse copies. Also the owner's key actions.
// Settings writes here ignore their errors: each is re-made on the next round.

#include <openssl/rand.h>

#include "internal/base/base64.h"
#include "internal/logging/logger.h"
#include "internal/offsite/recovery_code.h"
#include "internal/offsite/uploader.h"

namespace cv::offsite {

const Error ErrKeyNotShops("offsitebackup: that key does not belong to this shop's backups");
const Error ErrNoNewKeyNeeded("offsitebackup: this till does not need a new backup key");
const Error ErrOwnerMustApprove("offsitebackup: the owner must approve a new backup key on my.corvane.app");
const Error ErrNoFurtherGeneration("offsitebackup: no further key generation is possible");

namespace {

// Built as an APIError so that AsAPIError finds the same status and code here as in a refusal from
// the cloud; the test table tells this outcome apart by its code.
Error needsLink() {
  APIError a;
  a.Status = 409;
  a.Code = "needs_link";
  return a.AsError();
}

// Both the status and the code must match. An error that is not an APIError gives false, so a
// network failure is not taken for a conflict.
bool isConflict(const Error& e, std::string_view code) {
  const APIError* a = AsAPIError(e);
  return a && a->Status == 409 && a->Code == code;
}

// A PutKey, with the key itself only when a copy may go.
KeyPut keyPut(std::span<const unsigned char> key, int generation, bool with_copy) {
  KeyPut p;
  p.generation = generation;
  p.fingerprint = Fingerprint(key);
  // Without a copy the request still carries generation and fingerprint, which is what ensureKey
  // later compares against.
  if (with_copy) p.dek_b64 = Base64Encode(key);
  return p;
}

}  // namespace

// The callers compare this with the exact text "on", so an unset choice sends no copy, just like
// "off".
std::string Uploader::choice(const Context& ctx) { return get(ctx, keys::kKeyInCloud); }

// The flag is either "1" or absent. registerKey reads it back from the settings, so the cloud's
// latest answer has to be noted before a key is registered.
void Uploader::noteBlocked(const Context& ctx, bool blocked) {
  if (blocked) {
    if (auto st = Settings->Set(ctx, keys::kEscrowBlocked, "1"); !st)
      logging::L().Warnf("offsite backup: note the blocked key: {}", st.error());
  } else {
    if (auto st = Settings->Delete(ctx, keys::kEscrowBlocked); !st)
      logging::L().Warnf("offsite backup: clear the blocked key: {}", st.error());
  }
}

// Runs once a usable key is in place, after StartNewKey or EnterSavedKey. A delete that fails is
// logged and the remaining settings are still cleared.
void Uploader::resume(const Context& ctx) {
  for (auto k : {keys::kRefusedReason, keys::kNextAttemptAt, keys::kLinkCopy}) {
    if (auto st = Settings->Delete(ctx, k); !st)
      logging::L().Warnf("offsite backup: resume: clear {}: {}", k, st.error());
  }
}

// Settles which key the next upload may use by comparing the till's generation with the cloud's.
// Local 2 against cloud 1 registers generation 2; local 2 against cloud 3 ends in needs_link;
// equal generations also need equal fingerprints. With no key on either side a first one is made
// and registered.
Result<LoadedKey> Uploader::ensureKey(const Context& ctx) {
  const std::string store = storeID();
  if (store.empty()) return Fail(ErrNotConnected);
  auto local = Keys.Load(store);  // no key is not an error yet
  auto state = Cloud->GetKey(ctx);
  if (!state) return Fail(state.error());  // the loaded key wipes itself on the way out
  noteBlocked(ctx, state->escrow_blocked);
  noteCloudCopy(ctx, state->key_in_cloud);
  // Valid generations start at 1, so 0 can stand for a cloud that knows no key.
  const int64_t cloud_gen = state->generation.value_or(0);
  const bool cloud_knows = cloud_gen > 0;
  const std::string copy_word = state->key_in_cloud ? "yes" : "no";

  if (!local) {
    if (cloud_knows) {
      // The error says just that a link is needed; whether the cloud has a copy to offer is kept
      // in this setting.
      if (auto st = Settings->Set(ctx, keys::kLinkCopy, copy_word); !st)
        logging::L().Warnf("offsite backup: note the cloud's key copy: {}", st.error());
      return Fail(needsLink());
    }
    auto made = Keys.Generate(store);
    if (!made) return Fail(made.error());
    // The new key is already on disk here. If registering fails, the next round loads that key and
    // tries to register it instead of generating another.
    if (auto st = registerKey(ctx, made->key.span(), made->generation); !st) return Fail(st.error());
    return made;
  }
  if (!cloud_knows || cloud_gen < local->generation) {
    if (auto st = registerKey(ctx, local->key.span(), local->generation); !st) return Fail(st.error());
    return local;
  }
  // Equal generations do not prove equal keys: two tills can each make a generation 2 from
  // different random bytes.
  if (cloud_gen == local->generation && state->fingerprint && *state->fingerprint == Fingerprint(local->key.span())) {
    syncEscrow(ctx, local->key.span(), local->generation, *state);
    return local;
  }
  // The till's key is behind the cloud's or differs from it, so it must not encrypt an upload. It
  // goes from memory; the key file is left as it is.
  local->key.clear();
  if (auto st = Settings->Set(ctx, keys::kLinkCopy, copy_word); !st)
    logging::L().Warnf("offsite backup: note the cloud's key copy: {}", st.error());
  return Fail(needsLink());
}

Status Uploader::registerKey(const Context& ctx, std::span<const unsigned char> key, int generation) {
  // Taken from the settings, not from a fresh reply. If the flag is out of date, the
  // escrow_blocked branch below corrects it at the cost of one more request.
  const bool blocked = get(ctx, keys::kEscrowBlocked) == "1";
  const bool copy = choice(ctx) == "on" && !blocked;
  auto st = Cloud->PutKey(ctx, keyPut(key, generation, copy));
  if (st) {
    // Only an earlier or lower generation was registered before, so the cloud now holds a copy exactly when one went.
    noteCloudCopy(ctx, copy);
    return Ok();
  }
  // Another key was registered between GetKey and this request, so this till's key is not the
  // shop's. A reply that does not say whether a copy exists counts as "no".
  if (isConflict(st.error(), "key_exists")) {
    const APIError* a = AsAPIError(st.error());
    if (auto st = Settings->Set(ctx, keys::kLinkCopy, a->KeyInCloud.value_or(false) ? "yes" : "no"); !st)
      logging::L().Warnf("offsite backup: note the cloud's key copy: {}", st.error());
    return Fail(needsLink());
  }
  if (isConflict(st.error(), "escrow_blocked")) {
    noteBlocked(ctx, true);
    // The block concerns the copy, not the key, so generation and fingerprint are registered
    // without it and the upload can go on.
    auto again = Cloud->PutKey(ctx, keyPut(key, generation, false));
    if (again) noteCloudCopy(ctx, false);
    return again;
  }
  return st;
}

// Runs when the till's key is already the one the cloud knows, so a failure here does not stop the
// upload. While the cloud reports no copy, each later ensureKey tries again.
void Uploader::syncEscrow(const Context& ctx, std::span<const unsigned char> key, int generation, const KeyState& state) {
  if (choice(ctx) != "on" || state.key_in_cloud || state.escrow_blocked) return;
  auto st = Cloud->PutKey(ctx, keyPut(key, generation, true));
  if (st) {
    noteCloudCopy(ctx, true);
    return;
  }
  if (isConflict(st.error(), "escrow_blocked")) {
    noteBlocked(ctx, true);
    return;
  }
  logging::L().Warnf("offsitebackup: could not keep a copy of the key in the cloud: {}", classify(st.error()));
}

// For a shop whose key the cloud knows but neither side holds. The new key takes the next
// generation, so cloud generation 3 leads to 4.
Status Uploader::StartNewKey(const Context& ctx) {
  const std::string store = storeID();
  if (store.empty()) return Fail(ErrNotConnected);
  if (Keys.Load(store)) return Fail(ErrNoNewKeyNeeded);
  auto state = Cloud->GetKey(ctx);
  if (!state) return Fail(state.error());
  noteCloudCopy(ctx, state->key_in_cloud);
  const int64_t g = state->generation.value_or(0);
  // With no key registered, ensureKey makes the first one itself; with a copy in the cloud, the
  // existing key is not lost.
  if (g <= 0 || state->key_in_cloud) return Fail(ErrNoNewKeyNeeded);
  // Compared as a 64-bit value before the cast to int below, so the cast gets a number within the
  // key file's range.
  if (g + 1 > kMaxGeneration) return Fail(ErrNoFurtherGeneration);
  SecretKey key;
  if (RAND_bytes(key.mut().data(), static_cast<int>(kKeySize)) != 1) {
    return Fail(Error("crypto/rand: random source failed"));
  }
  const int gen = static_cast<int>(g + 1);
  // Saved before it is registered, so the cloud does not learn of a key that was never written
  // down. After a failure other than a missing approval the key stays, and ensureKey registers it
  // later because its generation is ahead.
  if (auto st = Keys.Save(store, gen, key.span()); !st) return st;
  if (auto st = registerKey(ctx, key.span(), gen); !st) {
    const APIError* a = AsAPIError(st.error());
    if (a && a->Code == "new_key_not_approved") {
      // Only the unapproved key goes: older keys of the shop that came back from aside in the save stay.
      Keys.Forget(store, gen);
      return Fail(ErrOwnerMustApprove);
    }
    return st;
  }
  resume(ctx);
  return Ok();
}

Status Uploader::EnterSavedKey(const Context& ctx, std::string_view code) {
  auto rec = DecodeRecovery(code);
  if (!rec) return Fail(rec.error());
  auto state = Cloud->GetKey(ctx);
  if (!state) return Fail(state.error());
  // Checked before the save, so a well-formed code from another shop leaves the key file
  // untouched. A cloud without a fingerprint cannot confirm the code, so it is refused too.
  if (!state->fingerprint || *state->fingerprint != Fingerprint(rec->key.span())) return Fail(ErrKeyNotShops);
  if (auto st = Keys.Save(storeID(), rec->generation, rec->key.span()); !st) return st;
  resume(ctx);
  return Ok();
}

// Acts on the owner's choice at once instead of at the next upload. Unlike syncEscrow it returns a
// failed request to the caller. With the choice off it sends nothing.
Status Uploader::ApplyKeyChoice(const Context& ctx) {
  auto local = Keys.Load(storeID());
  if (!local) return Ok();
  auto state = Cloud->GetKey(ctx);
  if (!state) return Fail(state.error());
  noteBlocked(ctx, state->escrow_blocked);
  noteCloudCopy(ctx, state->key_in_cloud);
  // A copy goes out just for the key the cloud already knows; a local key that is newer or
  // different is left to ensureKey.
  if (state->generation.value_or(0) != local->generation || !state->fingerprint ||
      *state->fingerprint != Fingerprint(local->key.span()) || choice(ctx) != "on" || state->key_in_cloud ||
      state->escrow_blocked) {
    return Ok();
  }
  auto st = Cloud->PutKey(ctx, keyPut(local->key.span(), local->generation, true));
  if (st) {
    noteCloudCopy(ctx, true);
    return Ok();
  }
  // A block counts as success: the choice stands, and the noted flag keeps later registrations
  // from sending the key.
  if (isConflict(st.error(), "escrow_blocked")) {
    noteBlocked(ctx, true);
    return Ok();
  }
  return st;
}

}  // namespace cv::offsite
