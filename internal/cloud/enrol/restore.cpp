/*
 * Finds out at start whether the data came from a backup or was copied to another machine, and
 * clears what the copy must not share. The install marker is compared with the stored id first,
 * then the machine's tag; both paths share the clearing of a replica's link to its main till and
 * the owed number jump. Marker, id and tag are renewed after a main till's jump is recorded, so a
 * start that fails before that repeats the work. The other functions keep and read the marks of a
 * restored or replaced till.
 */
#include "internal/cloud/enrol/restore.h"

#include <re2/re2.h>

#include <cerrno>

#include "internal/base/oserror.h"
#include "internal/base/read_file.h"
#include "internal/base/text.h"
#include "internal/clock/clock.h"
#include "internal/cloud/enrol/enrol_internal.h"
#include "internal/cloud/enrol/labels.h"
#include "internal/db/uuid.h"
#include "internal/lantls/host_id.h"
#include "internal/logging/logger.h"
#include "internal/paths/paths.h"

namespace cv::enroll {

namespace {

// Matches the form that clearClonedIdentity builds, such as "R3fa9-", but not "B-". The two must
// stay in step, or each further restore would replace the prefix.
bool restoredPrefix(std::string_view p) {
  static const re2::RE2 pattern("R[0-9a-f]{4}-");
  return re2::RE2::FullMatch(re2::StringPiece(p.data(), p.size()), pattern);
}

std::string freshUUID() {
  auto id = db::NewUUID();
  return id ? *id : fmt::format("{:032x}", clock::Now().time_since_epoch().count());
}

// Writes one value; a failure is logged with the key and the caller goes on.
bool putLogged(const Context& ctx, Settings& settings, std::string_view key, std::string_view value,
               std::string_view what) {
  if (auto st = settings.Set(ctx, key, value); !st) {
    logging::L().Warnf("enrolment: restore check: {} {}: {}", what, key, st.error());
    return false;
  }
  return true;
}

// Picks the moment that divides the original till's entries from this copy's. Without a readable
// newest entry it is the present time; an entry ahead of this clock moves it later, so that the
// entry still falls before it.
Time restoredSince(const Context& ctx, const NewestJournal& newest) {
  Time now = clock::Now();
  if (!newest) return now;
  auto text = newest(ctx);
  if (!text) {
    logging::L().Warnf("enrolment: restore check: newest journal entry: {}; using the restore time", text.error());
    return now;
  }
  if (TrimSpace(*text).empty()) return now;
  auto t = ParseRFC3339(TrimSpace(*text));
  if (!t) {
    logging::L().Warnf("enrolment: restore check: newest journal entry {} unreadable: not an RFC 3339 time; using the restore time",
                       Quote(*text));
    return now;
  }
  // Whole seconds, rounded down, plus one: an entry at 00:10:00.250 gives 00:10:01, which is sure
  // to lie after it.
  Time after = std::chrono::floor<std::chrono::seconds>(t->time) + std::chrono::seconds(1);
  if (after <= now) return now;
  if (after - now > std::chrono::hours(24)) {
    logging::L().Warnf(
        "enrolment: restore check: newest journal entry {} is {} ahead of this clock; entries made before then keep "
        "the original till's register at re-join",
        *text, FormatDuration(std::chrono::round<std::chrono::minutes>(after - now)));
  }
  return after;
}

// A copied additional till keeps "sync.primary_url" without its bearer: it
// still follows its main till but cannot prove itself to it, so it refuses
// refunds, voids and voucher payments of anything that may have left it (as
// while the main till is away) and its sync chip says to join again.
void clearClonedIdentity(const Context& ctx, Settings& settings, bool replica, std::string_view fresh,
                         const NewestJournal& newest) {
  putLogged(ctx, settings, "till_identity.cloud_id", "", "clear");
  if (!replica) return;
  for (std::string_view key : {"sync.bearer", "sync.till_id", "sync.primary_cert_pin", "sync.primary_cert_next_pin"}) {
    putLogged(ctx, settings, key, "", "clear");
  }
  // A moment already set stays: moving it later would count this copy's own entries among the
  // original till's.
  auto since = settings.Get(ctx, "sync.restored_since");
  if (!since || TrimSpace(since->value_or("")).empty()) {
    putLogged(ctx, settings, "sync.restored_since", FormatRFC3339UTC(restoredSince(ctx, newest)), "clear");
  }
  auto prefix = settings.Get(ctx, "sync.receipt_prefix");
  if (prefix && restoredPrefix(TrimSpace(prefix->value_or("")))) return;
  std::string hex;
  // The first four characters of the new id without its dashes: "3fa9c1d2-..." gives "R3fa9-".
  for (char c : fresh) {
    if (c != '-' && hex.size() < 4) hex += c;
  }
  putLogged(ctx, settings, "sync.receipt_prefix", "R" + hex + "-", "clear");
}

// Only a main till owes the jump; false when it could not be recorded.
bool oweJumpIfMain(bool replica, const OweJump& owe, const std::string& token, std::string_view what) {
  // A replica or a missing hook counts as success, so that the caller goes on to renew its marks.
  if (replica || !owe) return true;
  if (auto st = owe(token); !st) {
    logging::L().Errorf("enrolment: {}: record the owed receipt/Z number jump: {}; re-checking on the next boot", what,
                        st.error());
    return false;
  }
  return true;
}

std::string markerPath() { return paths::Data({"secrets", "install-id"}); }

// The marker goes first. If either write fails, the two still differ and the setting keeps the old
// id, so the next start repeats the check under the same jump token. With the id written first, a
// failed marker would lead to a second token.
void remark(const Context& ctx, Settings& settings, const std::string& id) {
  if (auto st = writeSecretFile(markerPath(), id + "\n"); !st) {
    logging::L().Warnf("enrolment: restore check: write install marker: {}", st.error());
    return;
  }
  if (auto st = settings.Set(ctx, "till_identity.install_id", id); !st) {
    logging::L().Warnf("enrolment: restore check: persist install id: {}", st.error());
  }
}

struct markerResult {
  bool restored = false;
  bool readable = false;  // the marker and the install id both read
};

// Tells four states apart: neither id nor marker is a first start and makes both; a marker alone
// is adopted as the id; equal values mean the same install; anything else, including an id whose
// marker is missing, means the database came from elsewhere.
markerResult checkInstallMarker(const Context& ctx, const config::Config* cfg, Settings& settings,
                                const NewestJournal& newest, const OweJump& owe) {
  auto stored = settings.Get(ctx, "till_identity.install_id");
  if (!stored) {
    logging::L().Warnf("enrolment: restore check: read install id: {}; leaving the identity alone", stored.error());
    return {};
  }
  std::string install = TrimmedCopy(stored->value_or(""));
  std::string marker;
  // A missing file is an answer, as a backup without the secrets folder looks like this. Any other
  // error is none, and must not cost the till its identity.
  if (auto m = ReadFile(markerPath()); m) {
    marker = TrimmedCopy(*m);
  } else if (ErrnoOf(m.error()) != ENOENT) {
    logging::L().Warnf("enrolment: restore check: read install marker: {}; leaving the identity alone", m.error());
    return {};
  }
  if (install.empty()) {
    if (marker.empty()) {
      marker = freshUUID();
      if (auto st = writeSecretFile(markerPath(), marker + "\n"); !st) {
        logging::L().Warnf("enrolment: restore check: write install marker: {}", st.error());
        return {};
      }
    }
    if (auto st = settings.Set(ctx, "till_identity.install_id", marker); !st) {
      logging::L().Warnf("enrolment: restore check: persist install id: {}", st.error());
    }
    return {false, true};
  }
  if (install == marker) return {false, true};

  std::string fresh = freshUUID();
  bool replica = isReplica(ctx, settings);
  // Names the old id, which stays in the settings until the jump is recorded, so a repeated
  // attempt carries the same token.
  const std::string token = "restored-install:" + install;
  // An identity set in the configuration is not reset and no restored state is shown. The
  // main-till link and the numbers are still dealt with, but the result says not restored.
  bool pinned = cfg && (!cfg->Marketplace.DeviceID.empty() || !cfg->Marketplace.ClientID.empty() ||
                        !cfg->Marketplace.MerchantToken.empty());
  if (pinned) {
    clearClonedIdentity(ctx, settings, replica, fresh, newest);
    if (oweJumpIfMain(replica, owe, token, "restore check")) remark(ctx, settings, fresh);
    return {false, true};
  }
  auto blank = [&](std::string_view key) { return TrimSpace(readSetting(ctx, settings, key)).empty(); };
  // Must be read before the calls below blank these settings. RestoredState counts for the repeat
  // after a failed jump: the token is gone by then, yet the till was restored all the same.
  bool show = !blank("marketplace.token") || !blank("marketplace.device_registered") ||
              !blank("marketplace.paired_at") || RestoredState(ctx, &settings) ||
              (replica && (!blank("sync.bearer") || !blank("sync.till_id")));
  // The identity it replaces is not wanted here.
  (void)switchIdentity(ctx, settings, replica, newDeviceID(), std::nullopt);
  if (show) putLogged(ctx, settings, "till_identity.restored_at", nowText(), "record restored state");
  clearClonedIdentity(ctx, settings, replica, fresh, newest);
  logging::L().Warnf(
      "enrolment: this till's data was restored from a backup onto a new install; its cloud identity was reset and "
      "it must connect again");
  if (oweJumpIfMain(replica, owe, token, "restore check")) remark(ctx, settings, fresh);
  return {true, true};
}

// Catches a folder copied together with its marker, which checkInstallMarker takes for the same
// install. Where something cannot be read it returns without recording, so the old tag remains for
// the next start.
void checkHostMove(const Context& ctx, const config::Config* cfg, Settings& settings, const NewestJournal& newest,
                   const OweJump& owe) {
  std::string pin = cfg ? TrimmedCopy(cfg->HostID) : std::string();
  if (EqualFoldASCII(pin, "off")) return;
  std::string tag;
  if (!pin.empty()) {
    tag = lantls::HostTag(kHostTagLabel, "pinned", pin);
  } else {
    auto [source, id] = lantls::ReadHostID();
    tag = lantls::HostTag(kHostTagLabel, source, id);
  }
  if (tag.empty()) return;
  auto stored = settings.Get(ctx, "till_identity.host_tag");
  if (!stored) {
    logging::L().Warnf("enrolment: host check: read host tag: {}; leaving the numbers alone", stored.error());
    return;
  }
  std::string last = TrimmedCopy(stored->value_or(""));
  auto record = [&] {
    if (auto st = settings.Set(ctx, "till_identity.host_tag", tag); !st) {
      logging::L().Warnf("enrolment: host check: record host tag: {}", st.error());
    }
  };
  if (last.empty()) return record();
  if (last == tag) return;
  std::string was = last.substr(0, last.find(':')), now = tag.substr(0, tag.find(':'));
  // Setting or removing the pin changes the source, say from "machine-id" to "pinned", and says
  // nothing about the machine, so the new tag is taken over as it is. Two different pinned values
  // do count as a move.
  if (was != now && (was == "pinned" || now == "pinned")) {
    record();
    logging::L().Infof("enrolment: host check: host id pin changed; recorded without a number jump");
    return;
  }
  auto install = settings.Get(ctx, "till_identity.install_id");
  if (!install) {
    logging::L().Warnf("enrolment: host check: read install id: {}; leaving the numbers alone, will re-check",
                       install.error());
    return;
  }
  bool replica = isReplica(ctx, settings);
  if (replica) {
    clearClonedIdentity(ctx, settings, true, freshUUID(), newest);
  } else {
    // Up to 16 characters after the colon. With the install id they name this one move, so a
    // repeat gives the same token.
    std::string digits = tag.substr(tag.find(':') + 1, 16);
    std::string token = fmt::format("copied-host:{}:{}", TrimSpace(install->value_or("")), digits);
    // Leaving before record() keeps the old tag, so the next start sees the move again and retries
    // the jump.
    if (!oweJumpIfMain(false, owe, token, "host check")) return;
  }
  record();
  if (replica) {
    logging::L().Warnf("enrolment: this till's data folder now runs on different hardware (copied with secrets/); "
                       "join the main till again");
  } else {
    logging::L().Warnf("enrolment: this till's data folder now runs on different hardware (copied with secrets/); "
                       "receipt and Z numbers move ahead");
  }
}

}  // namespace

// The result speaks for the marker check alone: a move to other hardware is dealt with but still
// returns false.
bool CheckRestoredInstall(const Context& ctx, const config::Config* cfg, Settings& settings,
                          const NewestJournal& newest, const OweJump& owe) {
  markerResult r = checkInstallMarker(ctx, cfg, settings, newest, owe);
  // A copy is told from its marker and its tag together: without a readable
  // marker nothing is guessed, and the next start checks again.
  if (r.readable) checkHostMove(ctx, cfg, settings, newest, owe);
  return r.restored;
}

bool RestoredState(const Context& ctx, Settings* settings) {
  if (!settings) return false;
  auto v = settings->Get(ctx, "till_identity.restored_at");
  return v && !TrimSpace(v->value_or("")).empty();
}

std::pair<std::string, std::string> RestoredCopyMarks(const Context& ctx, Settings* settings) {
  if (!settings) return {};
  auto prefix = settings->Get(ctx, "sync.receipt_prefix");
  auto since = settings->Get(ctx, "sync.restored_since");
  std::string p = prefix ? TrimmedCopy(prefix->value_or("")) : "";
  return {restoredPrefix(p) ? p : "", since ? TrimmedCopy(since->value_or("")) : ""};
}

// The flag decides: unless it is "1", a name or time left by an unfinished MarkReplaced is not
// returned.
Replacement ReplacedState(const Context& ctx, Settings* settings) {
  if (!settings) return {};
  auto flag = settings->Get(ctx, "till_identity.replaced");
  if (!flag || TrimSpace(flag->value_or("")) != "1") return {};
  auto text = [&](std::string_view key) {
    auto v = settings->Get(ctx, key);
    return v ? TrimmedCopy(v->value_or("")) : std::string();
  };
  return {text("till_identity.replaced_by"), text("till_identity.replaced_at"), true};
}

void MarkReplaced(const Context& ctx, Settings& settings, std::string_view by, std::string_view at) {
  // Cut before comparing, because the record is cut as well: a 100-letter name would otherwise
  // differ from its 80-letter record at each call.
  std::string name = cutRunes(TrimSpace(by), 80), when = cutRunes(TrimSpace(at), 40);
  Replacement now = ReplacedState(ctx, &settings);
  if (name.empty()) name = now.By;
  if (when.empty()) when = now.At;
  if (now.Replaced && name == now.By && when == now.At) return;
  // The flag goes last, so a failure partway through a first marking leaves the till not replaced
  // and the next call writes again.
  for (auto [key, value] : {std::pair<std::string_view, std::string_view>{"till_identity.replaced_by", name},
                            {"till_identity.replaced_at", when},
                            {"till_identity.replaced", "1"}}) {
    if (auto st = settings.Set(ctx, key, value); !st) {
      logging::L().Warnf("enrolment: record replaced state {}: {}", key, st.error());
      return;
    }
  }
  logging::L().Warnf("enrolment: the shop's owner replaced this till (by {}); it no longer acts as main till",
                     Quote(name));
}

}  // namespace cv::enroll
