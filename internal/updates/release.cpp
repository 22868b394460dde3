/*
 * Fetches release data over HTTP and turns it into checksums a download can be held against.
 * Requests run through get, which follows redirects itself while the curl callbacks feed a Sink
 * that fills a string or a file. VerifiedChecksums takes the asset URLs of a Release, fetches
 * checksums.txt and its signature, and parses the sums only after a key from ReleaseKeys has
 * accepted them. It does not consult src, so a caller that cares where the assets live runs
 * RequireTrusted first. The source in effect is built once under source_mu and then shared by
 * reference.
 */
#include "internal/updates/release.h"

#include <curl/curl.h>
#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <nlohmann/json.hpp>

#include "internal/base/text.h"
#include "internal/buildinfo/buildinfo.h"
#include "internal/logging/logger.h"
#include "internal/netaccess/netaccess.h"
#include "internal/releasesig/releasesig.h"

namespace cv::updates {

const Error ErrSignature("release signature check failed");
const Error ErrNetwork("network error");
const Error ErrNotTrusted("release asset is not on the trusted release host");

namespace {

constexpr int kMaxRedirects = 5;

// Where a GET's body goes: a string cut at the limit, or a file refused past it.
struct Sink {
  // Exactly one of text and file is set; onBody writes to the file when text is null.
  std::string* text = nullptr;
  FILE* file = nullptr;
  // got never passes limit, so limit - got cannot wrap below zero.
  uint64_t limit = 0, got = 0;
  // A callback can only tell curl to stop, not why; these flags carry the reason back to get.
  bool cut = false, over = false, write_failed = false;
  long status = 0;
  const Context* ctx = nullptr;
};

// Runs once per header line. A new status line overwrites the old status, so after an interim 1xx
// answer the final one counts. "HTTP/1.1 200 OK" gives 200: the three characters after the first
// space, copied because curl's buffer has no terminating zero.
size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* s = static_cast<Sink*>(user);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    size_t sp = line.find(' ');
    s->status = sp == std::string_view::npos ? 0 : std::atol(std::string(line.substr(sp + 1, 3)).c_str());
  }
  return size * n;
}

// Returning anything but len makes curl abort the transfer, which is how a body past the limit
// stops early.
size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* s = static_cast<Sink*>(user);
  size_t len = size * n;
  if (s->status != 200) return len;  // a redirect's or a refusal's body is not the file
  if (s->text) {
    // With limit 10 and got 8, a chunk of 5 adds its first 2 bytes and sets cut. A body of exactly
    // 10 bytes is not cut.
    uint64_t room = s->limit - s->got;
    if (len > room) {
      s->text->append(data, room);
      s->got += room;
      s->cut = true;
      return 0;
    }
    s->text->append(data, len);
  } else {
    if (s->got + len > s->limit) {
      s->over = true;
      return 0;
    }
    if (std::fwrite(data, 1, len, s->file) != len) {
      s->write_failed = true;
      return 0;
    }
  }
  s->got += len;
  return len;
}

// A nonzero return aborts the transfer. curl calls this even while no data moves, so a cancelled
// context also ends a stalled request.
int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Sink*>(user)->ctx->Done() ? 1 : 0;
}

Error networkError(std::string_view url, std::string_view what) {
  return Errorw(fmt::format("Get {}: {}", Quote(url), what), {ErrNetwork});
}

// One GET with its redirects followed by hand, so that every hop is checked.
cv::Status get(const Context& ctx, std::string url, Sink& sink, std::chrono::seconds timeout, std::string_view accept) {
  if (netaccess::Demo()) return Fail(Errorw(fmt::format("Get {}: {}", Quote(url), netaccess::ErrOutboundDisabled),
                                            {netaccess::ErrOutboundDisabled, ErrNetwork}));
  // One deadline covers all hops, the earlier of timeout and the context's own. If the first hop
  // uses 4 s of a 10 s timeout, the next has 6 s left.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  if (auto d = ctx.Deadline(); d && *d < deadline) deadline = *d;
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> h(curl_easy_init(), curl_easy_cleanup);
  if (!h) return Fail(networkError(url, "cannot make a request"));
  std::string agent = fmt::format("corvane-pos/{}", buildinfo::Version());
  curl_slist* headers = nullptr;
  if (!accept.empty()) headers = curl_slist_append(headers, fmt::format("Accept: {}", accept).c_str());
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> hold(headers, curl_slist_free_all);
  for (int hop = 0;; ++hop) {
    // Checked inside the loop so that a redirect's target meets the same rule as the first URL.
    // curl's own redirect following stays at its default, off.
    if (!releasesource::FetchableURL(url)) {
      return Fail(networkError(url, "only https (or plain http to this machine) is fetched"));
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Must return here at zero: curl reads a timeout of 0 ms as no timeout at all.
    if (left.count() <= 0) return Fail(networkError(url, "timeout"));
    sink.status = 0;
    // Drops the previous hop's options but keeps open connections for reuse, so each option has to
    // be set again below.
    curl_easy_reset(h.get());
    CURL* c = h.get();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_USERAGENT, agent.c_str());
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, std::min<long>(10000, static_cast<long>(left.count())));
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &sink);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
    // Progress callbacks are off by default; without this onProgress would never run.
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &sink);
    CURLcode rc = curl_easy_perform(c);
    // The flags come before rc, because a callback that stopped the transfer also leaves curl with
    // a write error. For a string, being cut is success.
    if (sink.cut) return Ok();
    if (sink.over) return Fail(Errorf("larger than {} bytes", sink.limit));
    if (sink.write_failed) return Fail(Errorf("write: {}", std::strerror(errno)));
    if (rc == CURLE_ABORTED_BY_CALLBACK && ctx.Done()) return Fail(ctx.Err().value_or(ErrCanceled));
    if (rc != CURLE_OK) return Fail(networkError(url, curl_easy_strerror(rc)));
    long code = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
    char* next = nullptr;
    // curl gives the target as an absolute URL, with a relative Location already resolved. A 3xx
    // without a Location falls through to the status error below.
    if (code >= 300 && code < 400 && curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &next) == CURLE_OK && next) {
      // hop starts at 0, so five redirects are followed and a sixth request may be made; a
      // redirect in answer to that one fails.
      if (hop == kMaxRedirects) return Fail(networkError(url, fmt::format("stopped after {} redirects", kMaxRedirects)));
      // next points into memory the handle owns, so it is copied before the next round resets the
      // handle.
      url = next;
      continue;
    }
    // Carries HTTPStatus and not ErrNetwork: the server did answer, and callers tell the two
    // apart.
    if (code != 200) return Fail(Error(fmt::format("HTTP {}", code)).WithDetail(HTTPStatus{static_cast<int>(code)}));
    return Ok();
  }
}

std::mutex source_mu;
// Call with source_mu held. The slot is never freed, so threads still running at exit can use it.
std::unique_ptr<SourceInEffect>& sourceSlot() {
  static auto* slot = new std::unique_ptr<SourceInEffect>();
  return *slot;
}

}  // namespace

// Ends the life of any reference EffectiveSource gave out earlier.
void resetSourceForTest() {
  std::lock_guard lock(source_mu);
  sourceSlot().reset();
}

// The reference stays good after the lock is released, because a stored entry is not changed again
// and only resetSourceForTest drops it.
const SourceInEffect& EffectiveSource() {
  std::lock_guard lock(source_mu);
  auto& slot = sourceSlot();
  if (!slot) {
    auto s = std::make_unique<SourceInEffect>(SourceInEffect{.source = releasesource::Build(), .builtin = releasesource::Build()});
    const char* env = std::getenv("CV_UPDATE_RELEASES_URL");
    s->env = std::string(TrimSpace(env ? env : ""));
    if (!s->env.empty()) {
      // Any other parse error keeps the compiled source and leaves env_used false, which Start
      // reports.
      if (auto parsed = releasesource::Parse(s->env)) {
        s->source = std::move(parsed);
        s->env_used = true;
      } else if (Is(parsed.error(), releasesource::ErrPlainHTTPElsewhere)) {
        s->source = Fail(parsed.error());
        s->env_plain_http = true;
      }
    }
    slot = std::move(s);
  }
  return *slot;
}

KeyList ReleaseKeys() {
#if CV_UPDATE_TEST_KEYS
  // A variable that is set but empty still replaces the compiled list.
  if (const char* env = std::getenv("CV_UPDATE_RELEASE_KEYS")) return {.text = env, .from_env = true};
#endif
  return {.text = CV_UPDATE_RELEASE_KEYS};
}

// The loop has no break, so a later duplicate overwrites an earlier one. RequireTrusted checks all
// duplicates of the two checksum files, whichever is picked here.
std::string Release::AssetURL(std::string_view name) const {
  std::string url;
  for (const auto& a : Assets) {
    if (a.Name == name) url = a.URL;
  }
  return url;
}

cv::Status Release::RequireTrusted(std::string_view file_url) const {
  std::vector<std::string> urls{std::string(file_url)};
  for (const auto& a : Assets) {
    if (a.Name == "checksums.txt" || a.Name == "checksums.txt.sig") urls.push_back(a.URL);
  }
  for (const auto& u : urls) {
    // An empty URL is passed over; VerifiedChecksums refuses a release that lacks either checksum
    // file.
    if (!u.empty() && !src.AssetTrusted(u)) return Fail(Errorw(fmt::format("{}: {}", ErrNotTrusted, u), {ErrNotTrusted}));
  }
  return Ok();
}

// Parsing without exceptions: malformed JSON gives a value that is not an object and is refused.
// Missing or non-string fields become empty strings, and src is left for the caller to fill.
Result<Release> ParseRelease(std::string_view body) {
  auto j = nlohmann::json::parse(body, nullptr, false);
  if (!j.is_object()) return Fail(Error("releases API: the answer is not a release"));
  Release r;
  auto text = [](const nlohmann::json& o, const char* k) {
    auto it = o.find(k);
    return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  r.TagName = text(j, "tag_name");
  r.HTMLURL = text(j, "html_url");
  if (auto a = j.find("assets"); a != j.end() && a->is_array()) {
    for (const auto& e : *a) {
      if (e.is_object()) r.Assets.push_back({text(e, "name"), text(e, "browser_download_url")});
    }
  }
  return r;
}

Sums ParseSums(std::string_view text) {
  Sums s;
  for (auto line : Split(text, '\n')) {
    std::vector<std::string_view> fields;
    size_t i = 0;
    while (i < line.size()) {
      while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
      size_t start = i;
      while (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i]))) ++i;
      if (i > start) fields.push_back(line.substr(start, i - start));
    }
    // Lines without exactly two fields are skipped, so a name containing a space is never listed.
    // emplace keeps an existing entry, which makes the first line win.
    if (fields.size() == 2) s.digests.emplace(std::string(fields[1]), ToLowerASCII(fields[0]));
  }
  return s;
}

Result<std::string> Sums::Lookup(std::string_view name) const {
  auto it = digests.find(name);
  if (it == digests.end()) return Fail(Errorf("checksum not found for {}", name));
  return it->second;
}

// A cut body looks like success. A caller that must notice asks for one byte more than it allows
// and checks the size.
Result<std::string> FetchSmall(const Context& ctx, std::string_view url, size_t limit, std::chrono::seconds timeout,
                               std::string_view accept) {
  std::string body;
  Sink sink{.text = &body, .limit = limit, .ctx = &ctx};
  if (auto st = get(ctx, std::string(url), sink, timeout, accept); !st) return Fail(st.error());
  return body;
}

// After a failure the file remains, possibly with part of the body; removing it is up to the
// caller.
cv::Status DownloadFile(const Context& ctx, std::string_view url, const std::string& path, uint64_t max,
                    std::chrono::seconds timeout) {
  FILE* f = std::fopen(path.c_str(), "wbe");
  if (!f) return Fail(Errorf("create {}: {}", path, std::strerror(errno)));
  Sink sink{.file = f, .limit = max, .ctx = &ctx};
  auto st = get(ctx, std::string(url), sink, timeout, {});
  // Closed before st is looked at so that no path leaks it. Closing flushes buffered bytes, so a
  // full disk may show only here.
  bool closed = std::fclose(f) == 0;
  if (!st) return st;
  if (!closed) return Fail(Errorf("write {}: {}", path, std::strerror(errno)));
  return Ok();
}

Result<Sums> VerifiedChecksums(const Context& ctx, const Release& rel) {
  std::string version = rel.TagName.starts_with('v') ? rel.TagName.substr(1) : rel.TagName;
  std::string sums_url = rel.AssetURL("checksums.txt"), sig_url = rel.AssetURL("checksums.txt.sig");
  if (sums_url.empty()) {
    return Fail(Errorf("release v{} has no checksums.txt — refusing to install an unverified update", version));
  }
  // A file over 1 MiB arrives cut, and a signature made over the whole file will not match it.
  auto sums = FetchSmall(ctx, sums_url, 1 << 20, std::chrono::seconds(30));
  if (!sums) {
    // Only an HTTP status is reworded; other errors pass unchanged, so ErrNetwork stays visible to
    // the caller.
    if (const auto* code = As<HTTPStatus>(sums.error())) {
      return Fail(Errorf("checksum not found for v{}: checksums.txt answered HTTP {}", version, code->code));
    }
    return Fail(sums.error());
  }
  auto sig_error = [&](std::string detail) { return Errorw(fmt::format("{}: {}", ErrSignature, detail), {ErrSignature}); };
  auto keys = releasesig::ParseKeys(ReleaseKeys().text);
  if (!keys || keys->empty()) {
    std::string why = keys ? std::string("no keys") : keys.error().message();
    logging::L().Errorf("[selfupdate] compiled release key list is unusable: {}", why);
    return Fail(sig_error(fmt::format("compiled release key unusable: {}", why)));
  }
  if (sig_url.empty()) return Fail(sig_error(fmt::format("release v{} has no checksums.txt.sig", version)));
  // The extra byte lets an oversized signature reach Verify still longer than kMaxFile, not
  // trimmed to an allowed size.
  auto sig = FetchSmall(ctx, sig_url, releasesig::kMaxFile + 1, std::chrono::seconds(30));
  if (!sig) {
    if (const auto* code = As<HTTPStatus>(sig.error())) {
      // A 404 counts as a missing signature and carries ErrSignature; other statuses are reported
      // as a failed download.
      if (code->code == 404) return Fail(sig_error(fmt::format("release v{} has no checksums.txt.sig (HTTP 404)", version)));
      return Fail(Errorw(fmt::format("download release signature: {}", sig.error()), {sig.error()}));
    }
    return Fail(sig.error());
  }
  // Verified over the exact bytes received, before any of them is parsed.
  auto id = releasesig::Verify(*keys, *sums, *sig);
  if (!id) return Fail(Errorw(fmt::format("{}: {}", ErrSignature, id.error()), {ErrSignature, id.error()}));
  logging::L().Infof("[selfupdate] release v{} signature verified (key {})", version, *id);
  return ParseSums(*sums);
}

}  // namespace cv::updates
