// The three catalogue routes of the cloud: the feed, the change post and the
// apply-failure report, each with the till's bearer and a bounded answer.
#include <fmt/format.h>

#include "internal/base/percent.h"
#include "internal/base/text.h"
#include "internal/cloud/catalogsync/catalogpull_internal.h"
#include "internal/netaccess/http.h"

namespace cv::catalogpull {

namespace {

constexpr size_t kFeedLimit = 16u << 20;
constexpr size_t kAnswersLimit = 8u << 20;
constexpr size_t kRefusalRead = 4096;
constexpr size_t kReportBodyLimit = 262144;

std::string trimmed(std::string base) {
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

std::string statusText(std::string_view what, int status, const std::string& code) {
  return code.empty() ? fmt::format("catalogpull: {} answered {}", what, status)
                      : fmt::format("catalogpull: {} answered {} {}", what, status, code);
}

std::string stopCode(int status, std::string code) {
  return code.empty() ? "http_" + std::to_string(status) : code;
}

// A failing status of the feed or the change post.
Error refusal(std::string_view what, int status, std::string_view body) {
  std::string code = errorCode(body.substr(0, std::min(body.size(), kRefusalRead)));
  if (status == 401 || status == 403 || status == 409) {
    code = stopCode(status, std::move(code));
    return Error(statusText(what, status, code)).WithDetail(StopError{status, code});
  }
  return Error(statusText(what, status, code)).WithDetail(StatusError{status, code});
}

std::vector<netaccess::Header> headers(const std::string& token, bool post) {
  std::vector<netaccess::Header> h = {{"Authorization", "Bearer " + token}, {"Accept", "application/json"}};
  if (post) h.push_back({"Content-Type", "application/json"});
  return h;
}

Result<netaccess::Response> send(const Context& ctx, const netaccess::Client& client, std::string method,
                                 std::string url, const std::string& token, std::string body, size_t limit) {
  netaccess::Request req{.method = std::move(method), .url = std::move(url), .headers = headers(token, !body.empty())};
  if (!body.empty()) {
    req.content_length = static_cast<int64_t>(body.size());
    req.body = netaccess::StringBody(std::move(body));
  }
  req.max_response_body = limit + 1;
  return client.Do(ctx, req);
}

Result<Page> decodePage(std::string_view body) {
  if (body.size() > kFeedLimit) {
    return Fail(Error(fmt::format("catalogpull: decode feed page: the page is over {} bytes", kFeedLimit)));
  }
  json j;
  try {
    j = json::parse(body);
  } catch (const std::exception& e) {
    return Fail(Error(fmt::format("catalogpull: decode feed page: {}", e.what())));
  }
  if (!j.is_object() || !j.contains("data") || j["data"].is_null()) {
    return Fail(Error("catalogpull: feed page without data"));
  }
  const json& d = j["data"];
  Page p;
  auto number = [&](const char* k, int64_t& into) -> Status {
    if (!d.contains(k) || !d[k].is_number_integer()) {
      return Fail(Error(fmt::format("catalogpull: decode feed page: {} is not a whole number", k)));
    }
    into = d[k].get<int64_t>();
    return Ok();
  };
  if (!d.is_object()) return Fail(Error("catalogpull: decode feed page: data is not an object"));
  if (auto st = number("next", p.Next); !st) return Fail(st.error());
  if (auto st = number("high_water", p.HighWater); !st) return Fail(st.error());
  if (d.contains("rows") && !d["rows"].is_null()) {
    if (!d["rows"].is_array()) return Fail(Error("catalogpull: decode feed page: rows is not a list"));
    size_t n = 0;
    for (const json& r : d["rows"]) {
      ++n;
      // A row the till cannot place in the feed makes the whole page unusable.
      if (!r.is_object() || !r.contains("kind") || !r["kind"].is_string() || r["kind"].get_ref<const std::string&>().empty() ||
          !r.contains("cloud_id") || !r["cloud_id"].is_string() || !r.contains("version") ||
          !r["version"].is_number_integer()) {
        return Fail(Error(fmt::format("catalogpull: malformed page: row {} lacks its kind, cloud_id or version", n)));
      }
      auto row = rowFromJSON(r);
      if (!row) return Fail(row.error());
      p.Rows.push_back(std::move(*row));
    }
  }
  return p;
}

}  // namespace

const Error ErrResyncAsked("catalogpull: the cloud asked for a resync from since=0");

const StopError* AsStop(const Error& err) { return As<StopError>(err); }
const StatusError* AsStatus(const Error& err) { return As<StatusError>(err); }

std::string errorCode(std::string_view body) {
  json j = json::parse(body, nullptr, false);
  if (!j.is_object() || !j.contains("error") || !j["error"].is_object()) return "";
  const json& e = j["error"];
  if (!e.contains("code") || !e["code"].is_string()) return "";
  return e["code"].get<std::string>();
}

Fetcher NewHTTPFetcher(const netaccess::Client& client, std::string base, std::string store_id, std::string token) {
  return [client, base = trimmed(std::move(base)), store_id = std::move(store_id), token = std::move(token)](
             const Context& ctx, int64_t since, int limit) -> Result<Page> {
    std::string url = fmt::format("{}/v1/stores/catalog?limit={}&since={}&store_id={}", base, limit, since,
                                  PercentEncode(store_id));
    auto resp = send(ctx, client, "GET", url, token, "", kFeedLimit);
    if (!resp) return Fail(resp.error());
    if (resp->status == 410) return Fail(ErrResyncAsked);
    if (resp->status != 200) return Fail(refusal("feed", resp->status, resp->body));
    return decodePage(resp->body);
  };
}

std::string encodeChange(const Change& c) {
  auto object = [](const std::map<std::string, std::string>& m) {
    nlohmann::ordered_json o = nlohmann::ordered_json::object();
    for (const auto& [k, raw] : m) o[k] = nlohmann::ordered_json::parse(raw, nullptr, false);
    return o;
  };
  nlohmann::ordered_json o = {{"change_id", c.ChangeID}, {"kind", c.Kind}, {"cloud_id", c.CloudID}, {"op", c.Op},
                              {"changed_fields", c.ChangedFields}};
  if (!c.Before.empty()) o["before"] = object(c.Before);
  if (!c.After.empty()) o["after"] = object(c.After);
  o["created_at"] = c.CreatedAt;
  o["staff_id"] = c.StaffID;
  o["stale"] = c.Stale;
  return o.dump();
}

Result<Change> decodeChange(std::string_view body) {
  json j = json::parse(body, nullptr, false);
  if (!j.is_object()) return Fail(Error("not a JSON object"));
  Change c;
  try {
    c.ChangeID = j.at("change_id").get<std::string>();
    c.Kind = j.at("kind").get<std::string>();
    c.CloudID = j.at("cloud_id").get<std::string>();
    c.Op = j.at("op").get<std::string>();
    c.ChangedFields = j.at("changed_fields").get<std::vector<std::string>>();
    for (auto [key, into] : {std::pair{"before", &c.Before}, {"after", &c.After}}) {
      if (!j.contains(key)) continue;
      for (auto it = j[key].begin(); it != j[key].end(); ++it) (*into)[it.key()] = it.value().dump();
    }
    c.CreatedAt = j.at("created_at").get<std::string>();
    c.StaffID = j.value("staff_id", "");
    c.Stale = j.value("stale", false);
  } catch (const std::exception& e) {
    return Fail(Error(e.what()));
  }
  if (c.ChangeID.empty() || (c.Op != "create" && c.Op != "update" && c.Op != "delete") || !hasBase(c.Kind)) {
    return Fail(Error("not a change"));
  }
  return c;
}

Poster NewHTTPPoster(const netaccess::Client& client, std::string base, std::string store_id, std::string token) {
  return [client, base = trimmed(std::move(base)), store_id = std::move(store_id), token = std::move(token)](
             const Context& ctx, const std::vector<Change>& changes) -> Result<std::vector<Answer>> {
    std::string body = "{\"store_id\":" + json(store_id).dump() + ",\"changes\":[";
    for (size_t i = 0; i < changes.size(); ++i) body += (i ? "," : "") + encodeChange(changes[i]);
    body += "]}";
    auto resp = send(ctx, client, "POST", base + "/v1/stores/catalog/changes", token, std::move(body), kAnswersLimit);
    if (!resp) return Fail(resp.error());
    if (resp->status != 200) return Fail(refusal("changes", resp->status, resp->body));
    if (resp->body.size() > kAnswersLimit) {
      return Fail(Error(fmt::format("catalogpull: decode change answers: the answer is over {} bytes", kAnswersLimit)));
    }
    json j = json::parse(resp->body, nullptr, false);
    if (j.is_discarded()) return Fail(Error("catalogpull: decode change answers: not JSON"));
    if (!j.is_object() || !j.contains("data") || j["data"].is_null()) {
      return Fail(Error("catalogpull: change answers without data"));
    }
    std::vector<Answer> out;
    const json& d = j["data"];
    if (!d.is_object() || !d.contains("results") || d["results"].is_null()) return out;
    if (!d["results"].is_array()) return Fail(Error("catalogpull: decode change answers: results is not a list"));
    for (const json& a : d["results"]) {
      if (!a.is_object()) continue;
      Answer ans;
      for (auto [key, into] : {std::pair{"change_id", &ans.ChangeID}, {"status", &ans.Status},
                               {"conflict", &ans.Conflict}, {"code", &ans.Code}}) {
        if (auto it = a.find(key); it != a.end() && it->is_string()) *into = it->get<std::string>();
      }
      if (auto it = a.find("version"); it != a.end() && it->is_number_integer()) ans.Version = it->get<int64_t>();
      if (auto it = a.find("current"); it != a.end() && it->is_array()) {
        for (const json& r : *it) {
          if (auto row = rowFromJSON(r)) ans.Current.push_back(std::move(*row));
        }
      }
      out.push_back(std::move(ans));
    }
    return out;
  };
}

Reporter NewHTTPReporter(const netaccess::Client& client, std::string base, std::string store_id, std::string token) {
  return [client, base = trimmed(std::move(base)), store_id = std::move(store_id), token = std::move(token)](
             const Context& ctx, const std::vector<Failure>& failures) -> Status {
    std::string body = "{\"store_id\":" + json(store_id).dump() + ",\"failures\":" + failuresJSON(failures) + "}";
    if (body.size() > kReportBodyLimit) {
      return Fail(Error(fmt::format("catalogpull: apply-failures report is {} bytes, over the {} limit", body.size(),
                                    kReportBodyLimit)));
    }
    auto resp = send(ctx, client, "POST", base + "/v1/stores/catalog/apply-failures", token, std::move(body),
                     kRefusalRead);
    if (!resp) return Fail(resp.error());
    if (resp->status == 200) return Ok();
    std::string code = errorCode(std::string_view(resp->body).substr(0, std::min(resp->body.size(), kRefusalRead)));
    int s = resp->status;
    if (s == 400) {
      code = stopCode(s, std::move(code));
      return Fail(Error(statusText("apply-failures report", s, code)).WithDetail(ReportRejectedError{s, code}));
    }
    if (s == 401 || s == 403 || s == 409) {
      code = stopCode(s, std::move(code));
      return Fail(Error(statusText("apply-failures report", s, code)).WithDetail(ReportStopError{s, code}));
    }
    return Fail(Error(statusText("apply-failures report", s, code)).WithDetail(ReportStatusError{s, code}));
  };
}

}  // namespace cv::catalogpull
