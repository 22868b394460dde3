// The cloud-mastered catalogue as the agent carries it: the pictures the
// cloud assigns (the "set_catalog_image" payload and its download), the
// hashes of the pictures the till serves, and the hand-off of each check-in
// (push the till's edits, pull the cloud's catalogue, report refused rows).
#include <sys/stat.h>

#include <atomic>
#include <charconv>
#include <cmath>
#include <fstream>
#include <mutex>
#include <unordered_map>

#include "internal/base/hex.h"
#include "internal/base/sha256.h"
#include "internal/base/text.h"
#include "internal/cloud/agent/agent_internal.h"
#include "internal/cloud/catalogsync/catalogpull.h"
#include "internal/cloud/enrol/enrol.h"
#include "internal/cloud/enrol/relayed_values.h"
#include "internal/cloud/outbox_repo.h"
#include "internal/db/db.h"
#include "internal/logging/logger.h"
#include "internal/netaccess/http.h"
#include "internal/paths/paths.h"

namespace cv::cloudsync {

// Joined to the transport error when a picture request gets no answer at all. An answer with a
// status other than 200 fails without it, so a caller can tell the two apart.
const Error ErrImageUnreachable("could not reach the cloud to download the image");

namespace {

using namespace std::chrono_literals;

// Bounds both the size a directive declares and the body that is downloaded.
constexpr int64_t kMaxImageBytes = 11534336;  // 11 MiB

// Upper-case digits are refused, since the digest is later compared as text with the one computed
// from the download.
bool isSHA256Hex(std::string_view s) { return s.size() == 64 && IsLowerHex(s); }

// The hash of a served picture, current only while the file still has this size and modification
// time.
struct cachedHash {
  int64_t size = 0;
  int64_t mtime_ns = 0;
  std::string hash;
};
// Guards the map below. It is not held while a file is being hashed, so a large picture does not
// block lookups of others.
std::mutex g_hash_mu;
std::unordered_map<std::string, cachedHash>& hashCache() {
  // Allocated once and never freed, so the map stays usable while static objects are destroyed at
  // exit.
  static auto* m = new std::unordered_map<std::string, cachedHash>();
  return *m;
}

// Only choose between the first (WARN) and the repeated (INFO) wording.
std::atomic<bool> g_pull_refused{false}, g_report_rejected{false}, g_report_failing{false};

}  // namespace

// Checks run in a fixed order and the first refusal wins. An accepted record names an item or a
// category, has an id, and has exactly one of a digest and a true clear. For example, entity
// "item" with id "a1" and clear true is accepted; without clear it is refused as "missing sha256".
decoded<CatalogImage> decodeCatalogImage(const json& p) {
  decoded<CatalogImage> out;
  auto refuse = [&](std::string why) {
    out.refusal = std::move(why);
    return out;
  };
  // An absent key reads as an empty string and still answers true, which leaves the caller to
  // decide whether the field is required. False means the refusal is already set.
  auto text = [&](const char* key, std::string& into, const char* bad) -> bool {
    const json* v = memberOf(p, key);
    if (v && !v->is_string()) {
      out.refusal = bad;
      return false;
    }
    into = v ? std::string(TrimSpace(v->get_ref<const std::string&>())) : "";
    return true;
  };
  CatalogImage& img = out.value;
  if (!text("entity", img.Entity, "bad entity")) return out;
  if (img.Entity.empty()) return refuse("missing entity");
  if (img.Entity != "item" && img.Entity != "category") return refuse("unknown entity " + img.Entity);
  if (!text("id", img.ID, "bad id")) return out;
  if (img.ID.empty()) return refuse("missing id");
  if (!text("sha256", img.SHA256, "bad sha256")) return out;
  if (!img.SHA256.empty() && !isSHA256Hex(img.SHA256)) return refuse("bad sha256");
  if (const json* c = memberOf(p, "clear")) {
    bool b = false;
    if (c->is_boolean()) {
      img.Clear = c->get<bool>();
    } else if (c->is_string() && ParseBool(TrimSpace(c->get_ref<const std::string&>()), b)) {
      img.Clear = b;
    } else {
      return refuse("bad clear");
    }
  }
  // The size may come as an integer, a whole float or a decimal string: 2048, 2048.0 and " 2048 "
  // all give 2048, while 2048.5 and "2048x" leave n empty and are refused. An absent size is not
  // checked.
  if (const json* s = memberOf(p, "size")) {
    std::optional<int64_t> n;
    if (s->is_number_integer()) {
      n = s->get<int64_t>();
    } else if (s->is_number_float()) {
      double d = s->get<double>();
      // Up to 2^53 a double holds each whole number exactly. The range test must come before the
      // cast, because converting a double that does not fit int64_t is undefined.
      if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) <= 9007199254740992.0) n = static_cast<int64_t>(d);
    } else if (s->is_string()) {
      std::string_view t = TrimSpace(s->get_ref<const std::string&>());
      int64_t v = 0;
      auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
      // The end pointer must reach the end of the text, as from_chars alone accepts a number
      // followed by other characters.
      if (!t.empty() && ec == std::errc() && end == t.data() + t.size()) n = v;
    }
    if (!n || *n < 0 || *n > kMaxImageBytes) return refuse("bad size");
    img.Size = *n;
  }
  if (img.Clear && !img.SHA256.empty()) return refuse("sha256 and clear cannot both be set");
  if (!img.Clear && img.SHA256.empty()) return refuse("missing sha256");
  return out;
}

// Nothing is downloaded here. The record handed to SetCatalogImage carries a Fetch callback, so
// the catalogue method decides when the picture is fetched. A clearing record gets no callback. A
// refusal or an error becomes a "failed" outcome with its text.
outcome applyCatalogImageDirective(const Context& ctx, const directive& d, const Services& services,
                                   const ImageFetch& fetch) {
  auto r = decodeCatalogImage(d.Payload);
  if (!r.refusal.empty()) return {"failed", r.refusal, ""};
  CatalogImage img = std::move(r.value);
  if (!img.Clear) {
    CatalogImageRef ref{img.Entity, img.ID, img.SHA256, img.Size};
    // Captures copies of fetch and ref, so the callback does not depend on this function's locals.
    img.Fetch = [fetch, ref](const Context& c) -> Result<std::string> {
      // Calling an empty std::function throws, so a missing download is turned into an ordinary
      // error.
      if (!fetch) return Fail(Error("this till cannot download images right now; save the image again to retry"));
      return fetch(c, ref);
    };
  }
  auto res = services.Catalogue->SetCatalogImage(ctx, img);
  if (!res) return {"failed", res.error().message(), ""};
  return {"applied", res->empty() ? "done" : *res, ""};
}

// Gets the picture by its digest with the store's token, and hands back the bytes only after
// status, size and checksum have passed in that order.
Result<std::string> fetchCatalogImage(const Context& ctx, const config::Config& cfg, const CatalogImageRef& ref) {
  config::Config eff = enroll::Effective(cfg);
  const auto& m = eff.Marketplace;
  if (m.EndpointURL.empty() || m.StoreID.empty() || m.MerchantToken.empty()) {
    return Fail(Error("this till is not connected to the cloud"));
  }
  // Tested before the URL is built, because the digest becomes part of its path.
  if (!isSHA256Hex(ref.SHA256)) return Fail(Error("bad sha256"));
  auto base = endpointBase(eff);
  if (!base) return Fail(base.error());
  auto [c, cancel] = WithTimeout(ctx, 60s);
  // The body may be one byte over the limit, so that a picture of 11534337 bytes can arrive and
  // get the size refusal below.
  netaccess::Request req{.method = "GET",
                         .url = *base + "/v1/stores/catalog-images/" + ref.SHA256,
                         .headers = {{"Authorization", "Bearer " + m.MerchantToken}},
                         .max_response_body = static_cast<size_t>(kMaxImageBytes) + 1};
  // The download has no limit of its own beyond the request's minute.
  auto resp = NewStoreClient(0ns).Do(c, req);
  cancel();
  if (!resp) {
    return Fail(Errorw(fmt::format("{} ({})", ErrImageUnreachable.message(), resp.error().message()),
                       {ErrImageUnreachable, resp.error()}));
  }
  if (resp->status != 200) {
    return Fail(Errorf("could not download the image from the cloud (status {}); save the image again to retry",
                       resp->status));
  }
  if (static_cast<int64_t>(resp->body.size()) > kMaxImageBytes) {
    return Fail(Errorf("the image from the cloud is too large (over {} MiB)", kMaxImageBytes >> 20));
  }
  if (SHA256Hex(resp->body) != ref.SHA256) return Fail(Error("image checksum mismatch"));
  return std::move(resp->body);
}

// Turns a web path into a file under the data directory and answers its hash, or an empty string
// when the path or file does not qualify. "/public/assets/items/a.jpg" splits into "items" and
// "a.jpg" and is looked up; "/public/assets/items" has one segment and answers empty.
std::string ServedImageSHA256(std::string_view web_path) {
  constexpr std::string_view kPrefix = "/public/assets/";
  if (!web_path.starts_with(kPrefix)) return "";
  auto segs = Split(web_path.substr(kPrefix.size()), '/');
  if (segs.size() < 2 || (segs[0] != "items" && segs[0] != "categories")) return "";
  // The segments are joined as plain text below, so one such as ".." would lead out of the items
  // or categories folder.
  for (std::string_view s : segs) {
    if (s.empty() || s == "." || s == ".." || s.find('\\') != std::string_view::npos) return "";
  }
  std::string root = paths::Data({"public", "assets", segs[0]});
  std::string path = root;
  for (size_t i = 1; i < segs.size(); ++i) path += "/" + std::string(segs[i]);
  if (!path.starts_with(root + "/")) return "";
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::lock_guard lock(g_hash_mu);
    // Drops the entry of a file that can no longer be opened, so the cache does not keep hashes of
    // removed pictures.
    hashCache().erase(path);
    return "";
  }
  struct stat st {};
  // Opening a directory for reading can succeed on POSIX systems, so the file type is tested as
  // well.
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return "";
  // Whole nanoseconds, so 5 s and 7 ns give 5000000007. Seconds alone would miss a same-sized
  // picture replaced within the same second.
  int64_t mtime = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  {
    std::lock_guard lock(g_hash_mu);
    auto it = hashCache().find(path);
    if (it != hashCache().end() && it->second.size == st.st_size && it->second.mtime_ns == mtime) {
      return it->second.hash;
    }
  }
  // Hashed after the stat and outside the lock. If the file changes in between, the entry carries
  // the older time, so the next call finds a mismatch and hashes again. Two callers may hash the
  // same file at once; the later one overwrites the entry.
  auto hash = FileSHA256Hex(path);
  if (!hash) return "";
  std::lock_guard lock(g_hash_mu);
  hashCache()[path] = {st.st_size, mtime, *hash};
  return *hash;
}

// ---- the hand-off ----

namespace {

catalogpull::Options optionsOf(const Services& s) {
  // Each callback holds its own shared pointer, which keeps the guards alive as long as the
  // options. Without guards the options stay at their defaults.
  std::shared_ptr<CatalogueGuards> g = s.Guards;
  if (!g) return {};
  return {.ItemInLiveBasket = [g](const Context& ctx, const std::string& item) {
            return g->ItemInLiveBasket(ctx, item);
          },
          .TaxRateRefused = [g](int64_t rate, std::optional<int64_t> takeaway) {
            return g->TaxRateRefused(rate, takeaway);
          },
          .ItemPhotoReplaced = [g](const std::string& item, const std::string& old) {
            g->ItemPhotoReplaced(item, old);
          }};
}

}  // namespace

// Push fills r through a reference, so the counts and the stop code are logged even when it
// returns an error. The answer tells whether the upload itself changed the till's catalogue.
bool pushCloudCatalog(const Context& ctx, db::DB& db, const catalogpull::Poster& post, const Services& services) {
  catalogpull::PushResult r;
  if (auto st = catalogpull::Push(ctx, db, post, optionsOf(services), r); !st) {
    logging::L().Warnf("cloudsync: catalogue upload stopped (kept the rest; re-sent on the next check-in): {}",
                       st.error());
  }
  if (!r.StopCode.empty()) {
    logging::L().Infof("cloudsync: catalogue upload not accepted now ({} {}); {} changes wait", r.StopStatus,
                       r.StopCode, r.Waiting);
  }
  if (r.Sent > 0) {
    logging::L().Infof("cloudsync: catalogue upload: {} sent, {} accepted, {} replaced by the cloud's row, {} "
                       "re-minted, {} waiting",
                       r.Sent, r.Accepted, r.Replaced, r.Reminted, r.Waiting);
  }
  return r.Changed;
}

// Reports rows that could not be applied. Failures are only logged, so they never affect the
// caller's result.
void reportCatalogApplyFailures(const Context& ctx, db::DB& db, std::string_view scope,
                                const catalogpull::Reporter& report) {
  auto sent = catalogpull::ReportFailures(ctx, db, scope, report);
  if (sent) {
    // False is a success without a report sent: it logs nothing and leaves the warning flags as
    // they were.
    if (*sent) {
      g_report_rejected = g_report_failing = false;
      logging::L().Infof("cloudsync: catalogue apply-failures reported to the cloud");
    }
    return;
  }
  const Error& err = sent.error();
  if (const auto* r = As<catalogpull::ReportRejectedError>(err)) {
    // exchange answers the earlier value, so only the call that turns the flag on logs the
    // warning. Later refusals log at INFO until a report gets through.
    if (!g_report_rejected.exchange(true)) {
      logging::L().Warnf("cloudsync: catalogue apply-failures report refused ({} {}); not re-sent until the set "
                         "changes",
                         r->Status, r->Code);
    } else {
      logging::L().Infof("cloudsync: catalogue apply-failures report refused again ({} {})", r->Status, r->Code);
    }
  } else if (const auto* s = As<catalogpull::ReportStopError>(err)) {
    logging::L().Infof("cloudsync: catalogue apply-failures report not accepted ({} {})", s->Status, s->Code);
  } else if (!g_report_failing.exchange(true)) {
    logging::L().Warnf("cloudsync: catalogue apply-failures report failed (retried on the next check-in): {}", err);
  } else {
    logging::L().Infof("cloudsync: catalogue apply-failures report still failing: {}", err);
  }
}

// Pushes before it pulls, so the till's waiting edits are offered before the cloud's rows are
// applied. A push that stops does not prevent the pull. Any master other than "cloud" ends here
// with false.
bool pullCloudCatalog(const Context& ctx, const config::Config& cfg, db::DB& db, const Services& services) {
  enroll::DBSettings settings(db);
  std::string master = enroll::CatalogMaster(ctx, settings);
  if (master == "till") {
    // The till masters its catalogue again: edits kept for the cloud are moot.
    cloud::CloudOutboxRepo outbox;
    // The marks are cleared only when some are open or sealed, which spares a write on each
    // check-in. If counting fails, clearing is left to a later call.
    if (auto c = outbox.Counts(ctx, db); c && c->open + c->sealed > 0) {
      if (auto n = outbox.ClearMarks(ctx, db); !n) {
        logging::L().Warnf("cloudsync: clear the catalogue upload marks: {}", n.error());
      }
    }
  }
  if (master != "cloud") return false;
  config::Config eff = enroll::Effective(cfg);
  auto base = endpointBase(eff);
  if (!base) {
    logging::L().Warnf("cloudsync: catalogue hand-off skipped: {}", base.error());
    return false;
  }
  const auto& m = eff.Marketplace;
  netaccess::Client client = storeClient();
  bool changed = pushCloudCatalog(ctx, db, catalogpull::NewHTTPPoster(client, *base, m.StoreID, m.MerchantToken), services);
  catalogpull::PullResult res;
  Status st = catalogpull::Run(ctx, db, catalogpull::NewHTTPFetcher(client, *base, m.StoreID, m.MerchantToken),
                               optionsOf(services), res);
  if (!st) {
    logging::L().Warnf("cloudsync: catalogue pull stopped (kept what was applied; retried on the next check-in): {}",
                       st.error());
  }
  // The flag stays up across check-ins, so a refused credential warns once. A stop for another
  // reason or a finished pull lowers it, and a later refusal warns again.
  if (res.StopStatus == 401 || res.StopStatus == 403) {
    if (!g_pull_refused.exchange(true)) {
      logging::L().Warnf("cloudsync: catalogue pull refused ({} {}): this till's cloud credential is not accepted; "
                         "the till's copy stands until it is re-enrolled",
                         res.StopStatus, res.StopCode);
    } else {
      logging::L().Infof("cloudsync: catalogue pull still refused ({} {})", res.StopStatus, res.StopCode);
    }
  } else if (!res.StopCode.empty()) {
    g_pull_refused = false;
    logging::L().Infof("cloudsync: catalogue pull not served now ({}); the till's copy stands", res.StopCode);
  }
  // Failures are reported only after a pull that ended with neither a stop code nor an error. The
  // scope joins the store id and the endpoint, so it differs when either one does.
  if (res.StopCode.empty() && st) {
    g_pull_refused = false;
    reportCatalogApplyFailures(ctx, db, m.StoreID + "\n" + *base,
                               catalogpull::NewHTTPReporter(client, *base, m.StoreID, m.MerchantToken));
  }
  if (res.CaughtUp && st) {
    auto done = settings.Get(ctx, "cloudsync.catalog.first_pull_done");
    // Read first so that the mark is not rewritten on each check-in. A failed read counts as not
    // recorded, and writing "1" again does no harm.
    if (!done || done->value_or("") != "1") {
      if (auto w = settings.Set(ctx, "cloudsync.catalog.first_pull_done", "1"); !w) {
        logging::L().Warnf("cloudsync: record the finished first catalogue pull: {}", w.error());
      }
    }
  }
  if (res.Applied > 0 || res.Refused > 0 || res.Pruned > 0) {
    logging::L().Infof("cloudsync: catalogue pull: {} applied, {} refused, {} skipped, {} pruned", res.Applied,
                       res.Refused, res.Skipped, res.Pruned);
  }
  // Either direction can change the catalogue, so a change made during the push counts even when
  // the pull applied nothing.
  return changed || res.Changed;
}

}  // namespace cv::cloudsync
