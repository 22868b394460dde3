/*
 * Turns a snapshot of settings and in-memory link state into the state, time and version note
 * shown for the main till. linkInputsOf gathers the snapshot, deriveLinkView tests the states in a
 * fixed order where the first match wins, and replicaLinkView runs both and adds the plugin flag.
 * The decision reads nothing but its inputs, except the clock when now is unset, so it can run on
 * hand-built ones.
 */
#include "internal/pages/link_status.h"

#include <chrono>
#include <vector>

#include "internal/base/text.h"
#include "internal/buildinfo/buildinfo.h"
#include "internal/clock/clock.h"
#include "internal/fleet/primary_watch.h"
#include "internal/pages/deps.h"
#include "internal/pages/stored_setting.h"

namespace cv::pages {

namespace {

using namespace std::chrono_literals;

// After a failed dial, a last contact 89 s old still gives "polling" and one 91 s old
// "unreachable".
constexpr auto kQuietBeforeUnreachable = 90s;

bool set(tilllink::TimePoint t) { return t != tilllink::TimePoint{}; }

std::string lostStamp(tilllink::TimePoint t) {
  return FormatRFC3339UTC(std::chrono::time_point_cast<std::chrono::seconds>(ToTime(t)));
}

// The numeric parts of a release version, its leading "v" gone.
std::vector<long> parts(std::string_view v) {
  v = TrimSpace(v);
  if (!v.empty() && v.front() == 'v') v.remove_prefix(1);
  std::vector<long> out;
  // stol throws on an empty or non-numeric piece, so this is called only on text releaseVersion
  // accepted; the limit of 9 digits a part there also fits a 32-bit long.
  for (auto piece : Split(v, '.')) out.push_back(std::stol(std::string(piece)));
  return out;
}

linkView withUpdateNote(linkView v, const linkInputs& in) {
  v.Update = linkUpdateNote(in.ownVersion, in.mainVersion, in.canInstall);
  if (!v.Update.empty()) {
    std::string_view t = TrimSpace(in.mainVersion);
    if (!t.empty() && t.front() == 'v') t.remove_prefix(1);
    v.Target = t;
  }
  return v;
}

}  // namespace

bool releaseVersion(std::string_view v) {
  v = TrimSpace(v);
  if (!v.empty() && v.front() == 'v') v.remove_prefix(1);
  int n = 0;
  size_t digits = 0;
  for (char c : v) {
    if (c == '.') {
      if (digits == 0) return false;
      ++n;
      digits = 0;
    } else if (c >= '0' && c <= '9' && digits < 9) {
      ++digits;
    } else {
      return false;
    }
  }
  // n counts dots, so 1 to 3 of them mean two to four parts; digits > 0 turns down empty text and
  // a trailing dot such as "1.2.".
  return digits > 0 && n >= 1 && n <= 3;
}

std::string linkUpdateNote(std::string_view own, std::string_view main, bool can_install) {
  if (!releaseVersion(own) || !releaseVersion(main)) return "";
  auto a = parts(own), b = parts(main);
  a.resize(4);
  b.resize(4);
  if (b > a) return can_install ? "update_following" : "update_manual";
  if (a > b) return "main_update_waiting";
  return "";
}

bool contactAfter(std::string_view text, Time instant) {
  auto t = ParseRFC3339(TrimSpace(text));
  return t && t->time > std::chrono::time_point_cast<std::chrono::seconds>(instant);
}

bool linkInputs::heardAfter(std::string_view text, Time instant) const {
  if (mainContact != Time{}) return mainContact > instant;
  return contactAfter(text, instant);
}

bool replicaUnpaired(const Context& ctx, const Deps& deps) {
  return storedSettingTrimmed(ctx, deps, "sync.bearer").empty() ||
         storedSettingTrimmed(ctx, deps, "sync.till_id").empty();
}

linkInputs linkInputsOf(const Context& ctx, const Deps& deps) {
  linkInputs in;
  in.now = clock::Now();
  in.ownVersion = std::string(buildinfo::Version());
  in.joined = !deps.SyncPrimaryURL(ctx).empty();
  if (!in.joined) return in;
  in.unpaired = replicaUnpaired(ctx, deps);
  if (deps.LinkClient) {
    in.hasStatus = true;
    in.status = deps.LinkClient->Status();
  }
  if (deps.PrimaryWatch) std::tie(in.watchLastContact, in.watchUnreachable) = deps.PrimaryWatch->Unreachable(ctx);
  in.lastContactText = storedSettingTrimmed(ctx, deps, "sync.last_contact_at");
  in.mainContact = deps.MainContact();
  // The version the link reports wins; the stored one serves while the link has told none.
  in.mainVersion = in.status.MainVersion.empty() ? storedSettingTrimmed(ctx, deps, "sync.main_version")
                                                 : in.status.MainVersion;
  return in;
}

linkView deriveLinkView(const linkInputs& in) {
  if (!in.joined) return {};
  // A refused pairing needs a new one as much as a lost one does.
  if (in.unpaired || (in.hasStatus && in.status.Mode == tilllink::LinkRevoked)) return {.State = "rejoin"};
  const Time now = in.now == Time{} ? clock::Now() : in.now;
  const auto& s = in.status;
  // The watch is asked before Linked, so its verdict wins even while the link is up. Since becomes
  // the time of the loss unless something was heard after it: lost at 10:00:00, a contact at
  // 09:59:50 shows 10:00:00, one at 10:00:05 shows 10:00:05.
  if (in.watchUnreachable) {
    std::string since = in.watchLastContact;
    if (set(s.LostAt) && !in.heardAfter(in.watchLastContact, ToTime(s.LostAt))) since = lostStamp(s.LostAt);
    return {.State = "unreachable", .Since = since};
  }
  if (in.hasStatus && s.Linked) return withUpdateNote({.State = "linked"}, in);
  if (in.hasStatus && set(s.LostAt)) {
    auto seen = set(s.LostSeen) ? s.LostSeen : s.LostAt;
    if (!in.heardAfter(in.lastContactText, ToTime(seen))) return {.State = "unreachable", .Since = lostStamp(s.LostAt)};
  }
  // A blank contact text does not parse, so with no contact in memory either, a failed dial gives
  // "unreachable" with an empty Since.
  if (in.hasStatus && set(s.FailedAt) && !in.heardAfter(in.lastContactText, now - kQuietBeforeUnreachable)) {
    return {.State = "unreachable", .Since = std::string(TrimSpace(in.lastContactText))};
  }
  return withUpdateNote({.State = "polling"}, in);
}

linkView replicaLinkView(const Context& ctx, const Deps& deps) {
  linkView v = deriveLinkView(linkInputsOf(ctx, deps));
  if (v.State == "unreachable") v.PluginsWaiting = CurrentPendingUpdates().Count > 0;
  return v;
}

}  // namespace cv::pages
