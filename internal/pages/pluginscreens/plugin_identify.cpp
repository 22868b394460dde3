// Identify-by-photo: the sale screen's camera photo staged for the till's
// identify plug-in, asked as a long job ("catalog.identify"), its poll, the
// matches it found as buttons that add the item to the basket, and the
// plug-in's thumbnails behind signed addresses.
#include <openssl/crypto.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <fmt/format.h>

#include <array>
#include <cerrno>
#include <nlohmann/json.hpp>

#include "internal/auth/router.h"
#include "internal/base/hex.h"
#include "internal/catalog/code_resolution.h"
#include "internal/l10n/request_locale.h"
#include "internal/l10n/translate.h"
#include "internal/logging/logger.h"
#include "internal/pages/deps.h"
#include "internal/pages/partial_render.h"
#include "internal/pages/pluginjobs/identify_slot.h"
#include "internal/pages/pluginjobs/plugin_job.h"
#include "internal/pages/pluginscreens/plugin_uploads.h"
#include "internal/pages/pluginscreens/plugin_views.h"
#include "internal/pluginreg/entry_views_repo.h"
#include "internal/pluginreg/permissions_repo.h"
#include "internal/pluginreg/plugin_repo.h"
#include "internal/pluginview/view.h"
#include "internal/wasmrt/blob_image.h"
#include "internal/wasmrt/uploads.h"
#include "platform/http/http.h"
#include "platform/http/multipart.h"
#include "platform/http/values.h"
#include "platform/template/value.h"

namespace cv::pages::pluginscreens {

// photoFailStatus tells these apart with Is: too large becomes 413, the other two fall to its 400.
const Error ErrPhotoTooLarge("identify: photo too large");
const Error ErrNotOnePhoto("identify: not exactly one photo part");
const Error ErrNotAnImage("identify: the photo is not a JPEG, PNG or WebP image");

namespace {

namespace pj = pluginjobs;
namespace pv = pluginview;
using IdentifyJson = nlohmann::json;

// The photo's 8,388,608 bytes plus 65,536 for the multipart boundaries and part headers, so that a
// photo of the full size still fits.
constexpr int64_t kMaxIdentifyBody = 8'454'144;
constexpr int64_t kMaxPhoto = 8'388'608;
// Used both when a thumbnail's address is handed out and when it is served, so an address is not
// made for an image that is then refused for its size.
constexpr int64_t kMaxThumb = 1'048'576;
constexpr std::string_view kThumbRoute = "/api/pos/identify/plugin/thumb";
constexpr const char* kFragments = "ui/partials/plugin_identify.html";

// Renders to memory first, so that a template failure can still be a 500. The fragments belong to
// one operator's photo and are kept out of caches.
void fragment(http::ResponseWriter& w, http::Request& r, int status, std::string_view block, tmpl::Map data) {
  auto html = renderPartialText(w, r, kFragments, block, tmpl::Value(std::move(data)));
  if (!html) return http::PlainError(w, html.error().message(), 500);
  w.header().Set("Content-Type", "text/html; charset=utf-8");
  w.header().Set("Cache-Control", "no-store");
  w.WriteHeader(status);
  w.Write(*html).Ignore("the client hung up; there is no one left to answer");
}

void notice(http::ResponseWriter& w, http::Request& r, int status, std::string_view key) {
  fragment(w, r, status, "identify_notice",
           tmpl::Map{{"Key", tmpl::Value(std::string(key))}, {"Level", tmpl::Value("warn")}});
}

// A negative pct means that progress is not known: HasPct is then false and Pct 0, while a real 0
// keeps HasPct true. An empty key gives an empty message and is not looked up.
void pollFragment(http::ResponseWriter& w, http::Request& r, const std::string& id, int pct, const std::string& key,
                  std::string_view locale) {
  fragment(w, r, 200, "identify_poll",
           tmpl::Map{{"ID", tmpl::Value(id)},
                     {"HasPct", tmpl::Value(pct >= 0)},
                     {"Pct", tmpl::Value(static_cast<int64_t>(std::max(pct, 0)))},
                     {"Message", tmpl::Value(key.empty() ? std::string() : l10n::T(locale, key).str())}});
}

// The key of the thumbnail signatures: drawn once a process, so a restart
// ends every address handed out before it.
const std::array<unsigned char, 32>& thumbKey() {
  // The first call draws the key, and C++ makes concurrent first calls wait for it. If no random
  // bytes can be had the process stops, rather than sign with a key that was not drawn.
  static const std::array<unsigned char, 32> key = [] {
    std::array<unsigned char, 32> k{};
    if (RAND_bytes(k.data(), static_cast<int>(k.size())) != 1) std::abort();
    return k;
  }();
  return key;
}

}  // namespace

std::string identifyThumbSig(std::string_view plugin, std::string_view name) {
  std::string text(plugin);
  // The zero byte marks where the plug-in ends. Without it "ab" with "c" and "a" with "bc" would
  // sign the same text, and a signature for one pair would fit the other.
  text.push_back('\0');
  text.append(name);
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  HMAC(EVP_sha256(), thumbKey().data(), static_cast<int>(thumbKey().size()),
       reinterpret_cast<const unsigned char*>(text.data()), text.size(), out, &n);
  // n is the 32 bytes of SHA-256, so the signature is 64 hex digits.
  return HexEncode(std::span<const unsigned char>(out, n));
}

// serveThumb reads the same three parameters back and signs p and n again; a change to the names
// or to the signed text must be made in both.
std::string identifyThumbURL(std::string_view plugin, std::string_view name) {
  http::Values q;
  q.Set("n", std::string(name));
  q.Set("p", std::string(plugin));
  q.Set("s", identifyThumbSig(plugin, name));
  return std::string(kThumbRoute) + "?" + q.Encode();
}

namespace {

// An active plug-in whose "blob:own" is recorded and granted.
bool identifyThumbAllowed(const Context& ctx, const Deps& deps, const std::string& plugin) {
  // Closed by default: no database, a failed query, no active version and no recorded permission
  // all count as a refusal.
  if (!deps.Db) return false;
  auto version = pluginreg::PluginRepo().GetActivePluginVersion(ctx, *deps.Db, plugin);
  if (!version || !version->found) return false;
  auto perm = pluginreg::PluginPermissionsRepo().CheckPermission(ctx, *deps.Db, plugin, "blob:own");
  return perm && perm->found && perm->granted;
}

// The photo's part streamed to a file and staged for the plug-in, kept when
// the plug-in closes it so that the till may take it back for learning.
Result<PluginUpload> stageIdentifyPhoto(http::Reader& part, const std::string& plugin) {
  // The first 512 bytes decide the type before anything is written to disk; the type the browser
  // claims is not consulted. Those bytes are then gone from the part, so spoolPart is given them
  // along with it.
  auto head = readUpTo(part, 512);
  if (!head) {
    return Fail(Is(head.error(), http::ErrBodyTooLarge) ? ErrPhotoTooLarge : Wrap(head.error(), "read photo"));
  }
  if (head->empty()) return Fail(ErrNotOnePhoto);
  const std::string ctype(wasmrt::SniffImageType(*head));
  if (ctype.empty()) {
    // Carries ErrNotAnImage as its cause, so Is still finds it behind the longer message.
    return Fail(Errorw(fmt::format("{} (sniffed {})", ErrNotAnImage.message(), http::DetectContentType(*head)),
                       {ErrNotAnImage}));
  }
  auto file = spoolPart(part, *head, kMaxPhoto, "plugin identify", plugin);
  if (!file) {
    // These two pass on unwrapped and become 413 and 503 in photoFailStatus; other read errors get
    // a prefix and end as 400.
    if (Is(file.error(), http::ErrBodyTooLarge)) return Fail(ErrPhotoTooLarge);
    if (Is(file.error(), ErrUploadNotStaged)) return Fail(file.error());
    return Fail(Wrap(file.error(), "read photo"));
  }
  SpooledFile& f = **file;
  // A photo of exactly 8,388,608 bytes passes, one byte more does not.
  if (f.size > kMaxPhoto) return Fail(ErrPhotoTooLarge);
  auto handle = wasmrt::StageUploadKept(plugin, f.path);
  if (!handle) return Fail(ErrUploadsFull);
  // Cleared only after staging has succeeded; until then the spooled file keeps its path.
  f.path.clear();  // the upload registry's now
  // "image/jpeg" gives "capture.jpeg". The plug-in gets this made-up name, not the one the browser
  // sent.
  const std::string ext = ctype.substr(ctype.find('/') + 1);
  return PluginUpload{"photo", *handle, "capture." + ext, f.size, ctype};
}

// Accepts a form with one part and nothing else: a file called "photo". The photo is staged as
// soon as its part is read, before the rest of the form is known, so a later failure has to
// release it again.
Result<PluginUpload> readIdentifyPhoto(http::Request& r, const std::string& plugin) {
  if (!isMultipartForm(r)) return Fail(ErrNotOnePhoto);
  // Set before the reader is made, so the cap holds from the first byte read. Going over it shows
  // up as ErrBodyTooLarge, here or inside stageIdentifyPhoto.
  r.LimitBody(kMaxIdentifyBody);
  auto reader = http::NewMultipartReader(r.header().Get("Content-Type"), r.body());
  if (!reader) return Fail(Wrap(reader.error(), "read multipart"));
  std::optional<PluginUpload> photo;
  // From the first staged photo on, failures in the loop must leave through here, or the upload
  // would stay behind with no job to use it.
  auto fail = [&](Error e) -> Result<PluginUpload> {
    if (photo) wasmrt::ReleaseUploads(plugin, {photo->handle});
    return Fail(std::move(e));
  };
  for (;;) {
    auto next = (*reader)->NextPart();
    if (!next) {
      return fail(Is(next.error(), http::ErrBodyTooLarge) ? ErrPhotoTooLarge : Wrap(next.error(), "read multipart"));
    }
    // A null part without an error is the regular end of the form.
    if (!*next) break;
    http::MultipartReader::Part& part = **next;
    const bool form_data = part.header().Get("Content-Disposition").starts_with("form-data");
    // The test of photo makes a second photo fail like a foreign field or a part without a file
    // name: all fall through to the refusal below.
    if (!photo && form_data && part.FormName() == "photo" && partFileName(part.header().Get("Content-Disposition"))) {
      auto staged = stageIdentifyPhoto(part, plugin);
      if (!staged) return fail(staged.error());
      photo = std::move(*staged);
      continue;  // the next part skips what is left of this one
    }
    return fail(ErrNotOnePhoto);
  }
  if (!photo) return Fail(ErrNotOnePhoto);
  return *photo;
}

// Whatever is not listed, such as a wrong form, a broken body or a file that is no image, is taken
// as the request's fault and gives 400.
int photoFailStatus(const Error& err) {
  if (Is(err, ErrPhotoTooLarge)) return 413;
  if (Is(err, ErrUploadsFull)) return 429;
  if (Is(err, ErrUploadNotStaged)) return 503;
  return 400;
}

// Stages the photo, starts the job and answers with the first poll fragment; the result itself is
// fetched by servePoll. The upload belongs to this function until a job has started, and from then
// on to the job.
void serveStart(const Deps& deps, http::ResponseWriter& w, http::Request& r) {
  const std::string plugin = pj::IdentifyPlugin(r.context(), deps);
  if (plugin.empty()) return notice(w, r, 404, "plugin.view.unavailable");
  const std::string owner = pj::IdentifyOwner(r);
  // Cleared before the new photo is read, so the photo kept from an earlier round is dropped even
  // when this upload fails.
  pj::IdentifySlots().clear(owner);
  auto photo = readIdentifyPhoto(r, plugin);
  if (!photo) {
    logging::L().Infof("plugin identify {}: {}", plugin, photo.error());
    const int status = photoFailStatus(photo.error());
    return notice(w, r, status, status == 429 ? "plugin.job.busy" : "ai.identify.error");
  }
  const std::string locale = l10n::ResolveLocale(w, r);
  IdentifyJson payload{{"upload_handles", IdentifyJson::array({IdentifyJson{{"field", photo->field},
                                                     {"handle", photo->handle},
                                                     {"filename", photo->filename},
                                                     {"size", photo->size},
                                                     {"content_type", photo->content_type}}})},
               {"locale", locale}};
  pv::Context decode;
  decode.plugin_id = plugin;
  // Without the plug-in's keys own_keys stays empty and the job starts all the same.
  if (auto keys = ownLocaleKeys(deps, plugin)) decode.own_keys.insert(keys->begin(), keys->end());
  decode.seam = std::string(pv::kSeamSellIdentify);
  // Built by hand, as there is no stored page for this job. Route holds the owner and not an
  // address: servePoll must ask for the job with the same value to find it.
  pluginreg::PageEntryRow entry;
  entry.PluginID = plugin;
  entry.Route = owner;
  // Copied into done by value together with plugin and owner, because the job may finish after
  // this request and its locals are gone.
  const std::string handle = photo->handle, ctype = photo->content_type;
  // A document answer keeps the photo for the pick of one of its own
  // suggestions; every other end lets the job's release delete it.
  pj::pluginJobDone done = [plugin, owner, handle, ctype](const std::string& id, const std::optional<pv::Document>& doc,
                                                          const std::string& redirect, const std::optional<Error>& err) {
    // The photo is kept only if the job ended with a document, without a redirect, and is still
    // known under this owner; a job dropped in the meantime must not fill the slot.
    if (err || !doc || !redirect.empty() || !pj::PluginJobs().owner(id, owner)) return;
    std::set<std::string> skus;
    // Nothing but the SKUs is taken from this Prepare, so the fixed locale is never shown. They go
    // into the slot as the set of items this photo was matched to.
    for (const auto& c : pv::Prepare(*doc, "en").components) {
      for (const auto& s : c.suggestions) {
        if (!s.sku.empty()) skus.insert(s.sku);
      }
    }
    // An empty path means that there was no upload left to take; the slot then stays empty.
    std::string path = wasmrt::TakeUpload(plugin, handle);
    if (!path.empty()) {
      pj::IdentifySlots().put(owner, plugin, id, std::move(path), ctype, std::move(skus), pj::kIdentifySlotLife);
    }
  };
  // A lambda because it may run twice with the same arguments.
  auto start = [&] {
    return pj::startPluginJob(r.context(), deps, entry, "catalog.identify", payload.dump(), {handle}, decode, done,
                              pj::JobOperator(deps, r, true));
  };
  auto started = start();
  // The operator's own earlier job may be what takes the place, for example when a second photo is
  // taken while the first is still being looked at. It is cancelled and the start tried once more;
  // if none was cancelled there is no retry, and busy is the answer.
  if (!started && Is(started.error(), pj::ErrPluginJobsBusy) &&
      pj::PluginJobs().cancelRunning(plugin, owner) > 0) {
    started = start();
  }
  if (!started) {
    // No job has taken the upload over, so it is released here on both ways out.
    wasmrt::ReleaseUploads(plugin, {handle});
    if (Is(started.error(), pj::ErrPluginJobsBusy)) return notice(w, r, 429, "plugin.job.busy");
    logging::L().Warnf("plugin identify {}: start job: {}", plugin, started.error());
    return notice(w, r, 502, "ai.identify.error");
  }
  pollFragment(w, r, *started, -1, "", locale);
}

// Sorts the view into texts and matches for the template and ignores other component types. A
// thumbnail or a catalogue image that cannot be had leaves its field empty and does not drop the
// match.
tmpl::Map identifyResultFor(const Context& ctx, const Deps& deps, const std::string& plugin, const std::string& job,
                            const pv::View& view) {
  tmpl::List texts, matches;
  bool error_notice = false;
  // Both are filled at first need: the permission is asked once at most, and not at all when no
  // suggestion with a SKU has a thumbnail.
  std::optional<bool> thumbs;
  std::optional<catalog::CodeResolutionRepo> codes;
  for (const pv::ViewComponent& c : view.components) {
    if (c.type == "text" || c.type == "notice") {
      texts.emplace_back(tmpl::Map{{"Type", tmpl::Value(c.type)},
                                   {"Text", tmpl::Value(c.text)},
                                   {"Level", tmpl::Value(c.level)}});
      error_notice = error_notice || (c.type == "notice" && c.level == "error");
      continue;
    }
    if (c.type != "suggestions") continue;
    for (const pv::ViewSuggestion& s : c.suggestions) {
      // A match is a button that adds its item to the basket; without a SKU there is nothing to
      // add.
      if (s.sku.empty()) continue;
      std::string thumb, image;
      if (!s.thumbnail.empty()) {
        if (!thumbs) thumbs = identifyThumbAllowed(ctx, deps, plugin);
        if (*thumbs) {
          // Opened just to see that the image exists and fits the limit, so the screen gets no
          // address that is already dead. serveThumb opens it again for the bytes.
          if (auto blob = wasmrt::OpenBlobImage(plugin, s.thumbnail, kMaxThumb); blob) {
            thumb = identifyThumbURL(plugin, s.thumbnail);
          } else {
            logging::L().Infof("plugin identify {}: no thumbnail \"{}\": {}", plugin, s.thumbnail, blob.error());
          }
        }
      }
      if (deps.Db) {
        if (!codes) codes.emplace(*deps.Db);
        if (auto line = codes->ResolveShortcutLine(ctx, *deps.Db, s.sku)) image = line->ImageURL;
      }
      matches.emplace_back(tmpl::Map{{"Label", tmpl::Value(s.label)},
                                     {"Detail", tmpl::Value(s.detail)},
                                     {"SKU", tmpl::Value(s.sku)},
                                     {"ImageURL", tmpl::Value(image)},
                                     {"ThumbURL", tmpl::Value(thumb)},
                                     {"Qty", tmpl::Value(s.qty)}});
    }
  }
  // An error notice alone means failure; one that comes with at least one match is shown among the
  // texts, and Failed stays false.
  const bool failed = matches.empty() && error_notice;
  return tmpl::Map{{"Job", tmpl::Value(job)},
                   {"Texts", tmpl::Value(std::move(texts))},
                   {"Matches", tmpl::Value(std::move(matches))},
                   {"Failed", tmpl::Value(failed)}};
}

// Looks the job up by ID and owner together, so another operator's job ID reads as gone. An
// unknown, running, failed or finished job is answered with 200 or 204, and the fragment itself
// says which it is.
void servePoll(const Deps& deps, http::ResponseWriter& w, http::Request& r) {
  const std::string id(r.query().Get("_job"));
  const std::string route = pj::IdentifyOwner(r);
  auto plugin = pj::PluginJobs().owner(id, route);
  pj::pluginJobRead read;
  if (plugin) read = pj::PluginJobs().poll(id, *plugin, route, r.method() != "HEAD");
  if (!read.found) return notice(w, r, 200, "plugin.job.gone");
  const std::string locale = l10n::ResolveLocale(w, r);
  if (read.state == pj::pluginJobState::kRunning) {
    // On 204 htmx swaps nothing, so the fragment on the screen stays as it is. A caller without
    // the HX-Request header gets the full fragment even when nothing has changed.
    if (read.unchanged && r.header().Get("HX-Request") == "true") {
      w.header().Set("Cache-Control", "no-store");
      return w.WriteHeader(204);
    }
    return pollFragment(w, r, id, read.pct, read.key, locale);
  }
  // A job that finished without a document has nothing to show here and is treated like a failed
  // one.
  if (read.state != pj::pluginJobState::kDone || !read.doc) return notice(w, r, 200, "ai.identify.error");
  pj::IdentifySlots().handedOut(route, id);
  fragment(w, r, 200, "identify_result", identifyResultFor(r.context(), deps, *plugin, id, pv::Prepare(*read.doc, locale)));
}

void serveThumb(const Deps& deps, http::ResponseWriter& w, http::Request& r) {
  const std::string plugin(r.query().Get("p")), name(r.query().Get("n")), sig(r.query().Get("s"));
  const std::string want = identifyThumbSig(plugin, name);
  // CRYPTO_memcmp reads the same number of bytes from both sides, so the lengths must be compared
  // first. Its time does not depend on where the two differ.
  const bool signed_ok = sig.size() == want.size() && CRYPTO_memcmp(sig.data(), want.data(), want.size()) == 0;
  // The signature comes first, so a made-up address costs no query. The permission is asked again
  // here: an address handed out earlier stops working once "blob:own" is withdrawn or the plug-in
  // is no longer active.
  if (!signed_ok || !identifyThumbAllowed(r.context(), deps, plugin)) {
    return http::PlainError(w, "404 page not found", 404);
  }
  auto blob = wasmrt::OpenBlobImage(plugin, name, kMaxThumb);
  if (!blob) {
    logging::L().Infof("plugin identify {}: thumbnail \"{}\": {}", plugin, name, blob.error());
    return http::PlainError(w, "404 page not found", 404);
  }
  w.header().Set("Content-Type", blob->ContentType());
  w.header().Set("Content-Length", std::to_string(blob->Size()));
  w.header().Set("X-Content-Type-Options", "nosniff");
  w.header().Set("Content-Security-Policy", "default-src 'none'; sandbox");
  w.header().Set("Cache-Control", "private, no-store");
  w.WriteHeader(200);
  if (r.method() == "HEAD") return;
  std::string buf(65536, '\0');
  // Copies in blocks of at most 64 KiB: 100,000 bytes go out as 65,536 and 34,464 if the reads are
  // full. left counts what was really read, so short reads just take more rounds.
  for (int64_t left = blob->Size(); left > 0;) {
    ssize_t n = ::read(blob->Fd(), buf.data(), static_cast<size_t>(std::min<int64_t>(left, buf.size())));
    if (n < 0 && errno == EINTR) continue;
    // Status and Content-Length are already sent, so an early end or a read error can only cut the
    // body short.
    if (n <= 0) break;
    if (!w.Write(std::string_view(buf.data(), static_cast<size_t>(n)))) break;
    left -= n;
  }
}

}  // namespace

void registerPluginIdentify(auth::Router& router, const Deps& deps) {
  // A screen left polling does not keep its session alive.
  const auth::RoutePolicy poll{.query_poll = auth::QueryPoll{.param = "_job", .value = std::nullopt}};
  router.Handle("POST /api/pos/identify/plugin",
                [&deps](http::ResponseWriter& w, http::Request& r) { serveStart(deps, w, r); }, poll);
  router.Handle("GET /api/pos/identify/plugin",
                [&deps](http::ResponseWriter& w, http::Request& r) { servePoll(deps, w, r); }, poll);
  // This path must stay equal to kThumbRoute, from which identifyThumbURL builds the addresses. It
  // has the plain signed-in policy, as it carries no "_job" and is not polled.
  router.Handle("GET /api/pos/identify/plugin/thumb",
                [&deps](http::ResponseWriter& w, http::Request& r) { serveThumb(deps, w, r); }, auth::kSignedInRoute);
}

}  // namespace cv::pages::pluginscreens
