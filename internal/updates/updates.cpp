/*
 * Keeps one process-wide Status and serves release notes for the version it offers. checkOnce, run
 * by the task from Start or by CheckNow, asks the source in effect for its latest release and
 * swaps a finished Status into cell(), which Current copies out. IncomingNotes works from the
 * Status its caller passes in: notesLibrary answers from a single cached entry or has fetchNotes
 * load the bundle and match it to the signed checksums. Newer and naturalLess hold no state.
 */
#include "internal/updates/updates.h"

#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "internal/base/text.h"
#include "internal/buildinfo/buildinfo.h"
#include "internal/logging/logger.h"
#include "internal/releasenotes/releasenotes.h"
#include "internal/tasks/group.h"
#include "internal/updates/release.h"

namespace cv::updates {

void resetSourceForTest();

const Error ErrNoNotes("updates: no release notes for the offered version");

namespace {

using namespace std::chrono_literals;

constexpr auto kFirstCheck = 30s;
constexpr auto kCheckEvery = 24h;
constexpr auto kNotesFailureKept = std::chrono::minutes(10);
constexpr size_t kMaxNotes = 4 << 20;

// The last check's answer, published by this package's own check for readers anywhere.
std::atomic<std::shared_ptr<const Status>>& cell() {
  // Starts with an empty Status, so Current can dereference the pointer before the first check has
  // run.
  static auto* c = new std::atomic<std::shared_ptr<const Status>>(std::make_shared<const Status>());
  return *c;
}
std::atomic<bool> stuck{false};

// Holds either lib or err for one key. A fresh entry has neither, so the first lookup fetches.
struct NotesEntry {
  std::string key;
  std::shared_ptr<const releasenotes::Library> lib;
  std::optional<Error> err;
  std::chrono::system_clock::time_point at;
};
std::mutex notes_mu;
NotesEntry& notesEntry() {
  static auto* e = new NotesEntry();
  return *e;
}

std::string dropV(std::string_view s) { return std::string(s.starts_with('v') ? s.substr(1) : s); }

// The number of a segment's leading digits (0 when it has none), saturated.
uint64_t segmentValue(std::string_view s) {
  uint64_t v = 0;
  for (char c : s) {
    if (!IsDigit(c)) break;
    // "12rc" gives 12 and "rc1" gives 0. The bound leaves room for one more digit; once at
    // UINT64_MAX the value stays there, so two oversized segments compare equal.
    v = v > (UINT64_MAX - 9) / 10 ? UINT64_MAX : v * 10 + static_cast<uint64_t>(c - '0');
  }
  return v;
}

bool notesURLAllowed(std::string_view url) {
  if (!releasesource::CleanURL(url).ok) return false;
  const auto& src = EffectiveSource().source;
  return src && src->AssetTrusted(url);
}

// Said at every check that meets it, in the log and on the check's answer.
void refusePlainHTTP(const SourceInEffect& eff) {
  logging::L().Warnf("updates: CV_UPDATE_RELEASES_URL {} is plain http to another machine, which is refused: use an "
                     "https address; no update check runs",
                     Quote(eff.env));
  // Replaces the whole status, so a release offered earlier is withdrawn.
  auto st = std::make_shared<Status>();
  st->Problem = kPlainHTTPRefused;
  cell().store(std::move(st));
}

// A failed request or unusable answer returns without storing, so the previous status stands.
// Enabled is not asked here, which lets CheckNow run with the timed check turned off.
void checkOnce(const Context& parent) {
  if (!InAppChannel()) return;
  const auto& eff = EffectiveSource();
  if (eff.env_plain_http) return refusePlainHTTP(eff);
  const auto& src = eff.source;
  if (!src) return;
  auto [ctx, cancel] = WithTimeout(parent, 10s);
  auto body = FetchSmall(ctx, src->LatestURL(), 1 << 20, 10s, "application/vnd.github+json");
  cancel();
  if (!body) return;
  auto rel = ParseRelease(*body);
  if (!rel) return;
  std::string tag = dropV(TrimSpace(rel->TagName));
  if (tag.empty()) return;
  auto st = std::make_shared<Status>();
  // Takes the first trusted match, where AssetURL takes the last of a name. With none, NotesURL
  // stays empty and IncomingNotes answers ErrNoNotes.
  for (const auto& a : rel->Assets) {
    if (a.Name == "release-notes.json" && notesURLAllowed(a.URL)) {
      st->NotesURL = a.URL;
      break;
    }
  }
  st->Available = Newer(tag, Running());
  st->Latest = tag;
  st->URL = rel->HTMLURL;
  st->SumsURL = rel->AssetURL("checksums.txt");
  st->SigURL = rel->AssetURL("checksums.txt.sig");
  // Stored only once filled in, so a reader sees the old status or the new one, never a mix.
  cell().store(std::move(st));
}

// The bundle, once its digest is found among the release's signed checksums.
Result<std::shared_ptr<const releasenotes::Library>> fetchNotes(const Status& st) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 10s);
  // Rebuilt from the URLs that Status kept, because VerifiedChecksums and RequireTrusted work on a
  // Release. The tag only feeds messages.
  Release rel{.TagName = "v" + st.Latest, .Assets = {{"checksums.txt", st.SumsURL}, {"checksums.txt.sig", st.SigURL}}};
  if (const auto& src = EffectiveSource().source) rel.src = *src;
  if (auto trusted = rel.RequireTrusted(st.NotesURL); !trusted) return Fail(trusted.error());
  auto sums = VerifiedChecksums(ctx, rel);
  if (!sums) return Fail(sums.error());
  auto want = sums->Lookup("release-notes.json");
  if (!want) return Fail(want.error());
  // One byte over the maximum, so that a bundle too large shows up in the size check below and is
  // not silently cut.
  auto body = FetchSmall(ctx, st.NotesURL, kMaxNotes + 1, 10s, "application/json, application/octet-stream");
  cancel();
  if (!body) {
    if (const auto* code = As<HTTPStatus>(body.error())) return Fail(Errorf("updates: release notes: HTTP {}", code->code));
    return Fail(body.error());
  }
  if (body->size() > kMaxNotes) return Fail(Errorf("updates: release notes: larger than {} bytes", kMaxNotes));
  // The digest is compared before LoadBundle parses anything.
  if (SHA256Hex(*body) != *want) return Fail(Error("updates: release notes: checksum mismatch"));
  auto lib = releasenotes::LoadBundle(*body);
  if (!lib) return Fail(lib.error());
  return std::make_shared<const releasenotes::Library>(std::move(*lib));
}

// The lock is held during the fetch, so callers arriving together wait and then share one answer,
// a failure included.
Result<std::shared_ptr<const releasenotes::Library>> notesLibrary(const Status& st) {
  std::lock_guard lock(notes_mu);
  NotesEntry& e = notesEntry();
  // The zero byte keeps the two parts apart: without it "1.2" with "3x" and "1.23" with "x" would
  // make the same key.
  std::string key = st.Latest + '\0' + st.NotesURL;
  auto now = std::chrono::system_clock::now();
  if (e.key == key && !e.err && e.lib) return e.lib;
  // A failure at 12:00 is repeated until 12:10, then fetched anew. If the wall clock was set back
  // before e.at, the failure is dropped at once. A loaded library has no expiry and lasts until
  // the key changes.
  if (e.key == key && e.err && now >= e.at && now - e.at < kNotesFailureKept) return Fail(*e.err);
  auto got = fetchNotes(st);
  e = NotesEntry{.key = key, .at = now};
  if (got) {
    e.lib = *got;
  } else {
    e.err = got.error();
  }
  return got;
}

}  // namespace

std::string Running() { return std::string(buildinfo::Version()); }

bool InAppChannel() {
  std::string ch = buildinfo::CurrentChannel();
  return ch == "sideload" || ch == "direct";
}

bool Enabled() {
  const char* v = std::getenv("CV_UPDATE_CHECK");
  bool on = true;
  // An unset or unreadable value leaves checks on; only a readable false turns them off.
  if (v && ParseBool(v, on) && !on) return false;
  return InAppChannel();
}

Status Current() { return *cell().load(); }

Status CheckNow(const Context& ctx) {
  checkOnce(ctx);
  return Current();
}

void Start(const Context& ctx, tasks::Group& wg) {
  if (!Enabled()) return;
  const auto& eff = EffectiveSource();
  if (!eff.builtin) {
    logging::L().Errorf("updates: {}; update check runs only from CV_UPDATE_RELEASES_URL", eff.builtin.error());
  }
  // Plain http is left out because checkOnce warns about it at each check.
  if (!eff.env.empty() && !eff.env_used && !eff.env_plain_http) {
    // Parsed again for the error text, since SourceInEffect keeps only flags for this case.
    auto why = releasesource::Parse(eff.env);
    logging::L().Warnf("updates: ignoring CV_UPDATE_RELEASES_URL {}: {}", Quote(eff.env),
                       why ? std::string("not an absolute http(s) URL") : why.error().message());
  }
  // ctx is captured by value because Start returns while the task goes on.
  wg.Go("updates.check", [ctx] {
    logging::RecoverAndLog("updates.check", [&] {
      if (!ctx.SleepFor(kFirstCheck)) return;
      checkOnce(ctx);
      while (ctx.SleepFor(kCheckEvery)) checkOnce(ctx);
    });
  });
}

// Walks both strings in runs of digits and non-digits. "rc.9" comes before "rc.10": the "rc." runs
// match, then 9 is less than 10. Equal strings give false.
bool naturalLess(std::string_view x, std::string_view y) {
  size_t i = 0, j = 0;
  auto run = [](std::string_view s, size_t& k) {
    size_t start = k;
    bool digits = IsDigit(s[k]);
    while (k < s.size() && IsDigit(s[k]) == digits) ++k;
    return s.substr(start, k - start);
  };
  while (i < x.size() && j < y.size()) {
    std::string_view a = run(x, i), b = run(y, j);
    bool an = IsDigit(a[0]), bn = IsDigit(b[0]);
    if (an && bn) {
      // Compared as numbers without overflow: leading zeros off, then length, then digits.
      std::string_view as = a.substr(std::min(a.find_first_not_of('0'), a.size()));
      std::string_view bs = b.substr(std::min(b.find_first_not_of('0'), b.size()));
      // With leading zeros gone, the longer run is the larger number. "007" and "7" tie here and
      // are then ordered as text, so different strings never count as equal.
      if (as != bs) return as.size() != bs.size() ? as.size() < bs.size() : as < bs;
    } else if (an != bn) {
      // A digit run sorts before a text run.
      return an;
    }
    if (a == b) continue;
    return a < b;
  }
  // When one string runs out first, the shorter is less: "rc" before "rc1".
  return i >= x.size() && j < y.size();
}

bool Newer(std::string_view a, std::string_view b) {
  if (b == "dev" || b.empty()) return true;
  // Build metadata does not count: "1.2.0+5" and "1.2.0" are the same version.
  auto cut = [](std::string_view v) { return v.substr(0, v.find('+')); };
  a = cut(a);
  b = cut(b);
  auto split = [](std::string_view v) {
    size_t dash = v.find('-');
    // Split at the first dash only, so "1.2.0-rc-1" has the pre-release part "rc-1".
    return std::pair{v.substr(0, dash), dash == std::string_view::npos ? std::string_view() : v.substr(dash + 1)};
  };
  auto [ac, ap] = split(a);
  auto [bc, bp] = split(b);
  auto as = Split(ac, '.'), bs = Split(bc, '.');
  for (size_t k = 0; k < std::max(as.size(), bs.size()); ++k) {
    // Missing segments count as 0, which makes "1.2" equal to "1.2.0".
    uint64_t av = k < as.size() ? segmentValue(as[k]) : 0, bv = k < bs.size() ? segmentValue(bs[k]) : 0;
    if (av != bv) return av > bv;
  }
  // With equal numbers, a version without a pre-release part is newer: "1.2.0" beats "1.2.0-rc1".
  if (ap == bp) return false;
  if (ap.empty()) return true;
  if (bp.empty()) return false;
  return naturalLess(bp, ap);
}

// Accepts "v1.2.3"; refuses "1" (too few parts), "1..2" (an empty part) and "1.2.3-rc1" (not only
// digits).
bool IsReleaseVersion(std::string_view v) {
  if (v.starts_with('v')) v.remove_prefix(1);
  auto parts = Split(v, '.');
  if (parts.size() < 2 || parts.size() > 4) return false;
  for (auto p : parts) {
    if (p.empty()) return false;
    for (char c : p) {
      if (!IsDigit(c)) return false;
    }
  }
  return true;
}

Result<std::vector<releasenotes::Note>> IncomingNotes(const Context&, const Status& st, std::string_view locale,
                                                      std::string_view running) {
  // The URL is checked again because st comes from the caller and need not be the stored status.
  if (!st.Available || !notesURLAllowed(st.NotesURL)) return Fail(ErrNoNotes);
  auto lib = notesLibrary(st);
  if (!lib) return Fail(lib.error());
  auto notes = (*lib)->Incoming(locale, running, st.Latest);
  if (notes.empty()) return Fail(ErrNoNotes);
  return notes;
}

bool AutoUpdateStuck() { return stuck.load(); }
void SetAutoUpdateStuck(bool v) { stuck.store(v); }

void ResetForTest(Status st) {
  cell().store(std::make_shared<const Status>(std::move(st)));
  // Takes and releases source_mu before notes_mu is locked. notesLibrary takes source_mu while
  // holding notes_mu, so nesting them the other way round here could deadlock.
  resetSourceForTest();
  std::lock_guard lock(notes_mu);
  notesEntry() = NotesEntry();
}

}  // namespace cv::updates
