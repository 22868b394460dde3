// What the pushes share: the deterministic JSON they hash, the cloud's error
// codes and refusals, and the 10-minute throttle.
#include <openssl/sha.h>

#include "internal/base/text.h"
#include "internal/clock/clock.h"
#include "internal/cloud/agent/pushes.h"

namespace cv::cloudsync {

// Both overloads print on one line and replace invalid UTF-8 instead of throwing on it. An ojson
// keeps its keys in the order they were added, so whoever builds one fixes the order of its bytes.
std::string dumpJSON(const ojson& v) { return v.dump(-1, ' ', false, ojson::error_handler_t::replace); }
// A plain json sorts its keys by name, so equal values give equal text whatever order they were
// filled in.
std::string dumpJSON(const json& v) { return v.dump(-1, ' ', false, json::error_handler_t::replace); }

// Zero means the push has not run yet; passThrottle() lets that case through without looking at
// the clock difference.
std::atomic<int64_t> aggregates_last_run{0}, archives_last_run{0};

// Accepts 1 to 40 lowercase letters, digits or underscores: session_gone passes, Session-Gone does
// not.
bool validCloudCode(std::string_view code) {
  return !code.empty() && code.size() <= 40 &&
         std::all_of(code.begin(), code.end(), [](char c) { return (c >= 'a' && c <= 'z') || IsDigit(c) || c == '_'; });
}

std::string cloudErrorCode(std::string_view body) {
  // At most the first 4096 bytes of the answer are looked at, and a code that fails
  // validCloudCode() becomes an empty string.
  std::string code = parseCloudErrorEnvelope(body.substr(0, std::min<size_t>(body.size(), 4096))).first;
  return validCloudCode(code) ? code : "";
}

namespace {
struct CodedDetail {
  CodedStatus e;
};
}  // namespace

Error codedStatusError(std::string_view what, int status, std::string code) {
  // The text is formatted before the code is moved into the detail on the next line; swapping the
  // two would print an empty code.
  std::string text = fmt::format("{} answered {} {}", what, status, code);
  return Error(std::move(text)).WithDetail(CodedDetail{{status, std::move(code)}});
}
// Null when the error carries no CodedDetail. The pointer leads into the error's detail, so use it
// only while err lives.
const CodedStatus* asCodedStatus(const Error& err) {
  const CodedDetail* d = As<CodedDetail>(err);
  return d ? &d->e : nullptr;
}

Result<netaccess::Response> postJSON(const Context& ctx, const netaccess::Client& client, const std::string& url,
                                     std::string_view token, const std::string& text, size_t max_body,
                                     std::string_view prefix) {
  netaccess::Request req{.method = "POST",
                         .url = url,
                         .headers = {{"Authorization", "Bearer " + std::string(token)},
                                     {"Content-Type", "application/json"},
                                     {"Accept", "application/json"}},
                         .body = netaccess::StringBody(text),
                         .content_length = static_cast<int64_t>(text.size()),
                         .max_response_body = max_body + 1};
  auto resp = client.Do(ctx, req);
  if (resp) return resp;
  const auto& causes = resp.error().causes();
  if (causes.empty()) return Fail(Error(fmt::format("{}: request failed", prefix)));
  // The first cause is wrapped in place of the outer error, whose own text is dropped.
  return Fail(Wrap(causes.front(), std::string(prefix)));
}

Result<json> resultsOf(std::string_view body, size_t max, std::string_view prefix, std::string_view what) {
  auto bad = [&] { return Fail(Error(fmt::format("{}: decode {}", prefix, what))); };
  // An oversized body is never parsed; it becomes a discarded value and takes the same exit as
  // broken JSON.
  json j = body.size() > max ? json(json::value_t::discarded) : parseCapped(body);
  if (j.is_discarded() || !j.is_object()) return bad();
  if (!j.contains("data") || j["data"].is_null()) return Fail(Error(fmt::format("{}: {} without data", prefix, what)));
  const json& data = j["data"];
  if (!data.is_object() || !data.contains("results") || !data["results"].is_array()) return bad();
  return data["results"];
}

int rejectionStatus(const Error& err) {
  const StatusError* s = asStatusError(err);
  int c = s ? s->StatusCode : 0;
  // Gives the status only for a 4xx that is not 401 to 404, 408 or 429: 422 returns 422, while
  // 404, 429 and 503 return 0.
  return c >= 400 && c <= 499 && !(c >= 401 && c <= 404) && c != 408 && c != 429 ? c : 0;
}

bool passThrottle(std::atomic<int64_t>& last) {
  int64_t now = clock::Now().time_since_epoch().count();
  int64_t seen = last.load();
  if (seen != 0 && now - seen < std::chrono::nanoseconds(std::chrono::seconds(600)).count()) return false;
  // Of several callers that read the same old time, one swaps in its own and passes; the others
  // get false. The slot is taken before the work, so a push that then fails still waits out the
  // ten minutes.
  return last.compare_exchange_strong(seen, now);
}

}  // namespace cv::cloudsync
