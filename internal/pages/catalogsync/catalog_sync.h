#pragma once
// Catalogue writes made on a till that follows a main till: the main till
// owns the catalogue, so such a write is not applied here at all. The whole
// request travels to the main till as one JSON message, runs there on behalf
// of the same operator, and its answer (status, htmx and content headers,
// body) is relayed unchanged; the local copy follows with the next pull of
// the main till's admin state. When the main till cannot be reached or
// refuses, nothing is saved anywhere. On a main or single till the
// forwarders step aside and the handler runs locally.
//
// The route table is fixed; the forwarders are safe from any thread (the
// stamp store is their only shared state, under one mutex).

#include <chrono>
#include <expected>
#include <functional>
#include <map>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/time.h"

namespace cv::auth {
class Router;
}
namespace cv::http {
class Request;
class ResponseWriter;
class Values;
}  // namespace cv::http

namespace cv::pages {
struct Deps;
}  // namespace cv::pages

namespace cv::pages::catalogsync {
}

namespace cv::pages::catalogsync {

// One catalogue write that may travel to the main till.
struct Route {
  std::string_view Pattern;    // "POST /api/categories/{id}"
  std::string_view Entity;     // the kind CatalogUpdatedAt understands
  std::string_view KeySource;  // "path:id", "form:itemId,item_id" or "-"
  bool Stamped = false;        // carries an optimistic-edit stamp
  // What the deciding user must hold on the main till for this row.
  std::string_view Permission = "catalog_management";
  // Makes a new record: the same fields sent again by the same operator
  // within a day are the same create (a retry after a lost answer).
  bool Create = false;
};

// How long a forwarded write waits for the main till's answer: 5 s, after
// which the main till counts as unreachable and nothing is saved. Tests set
// it (0 restores the 5 s): long where a busy machine must not turn a slow
// answer into a refusal, short where the refusal is the case.
std::chrono::milliseconds ApplyTimeout();
void SetApplyTimeoutForTest(std::chrono::milliseconds timeout);

// The 44 routes, in the order they are matched.
std::span<const Route> Routes();

struct Resolved {
  const Route* route = nullptr;  // null: not a write-through route
  std::string key;               // possibly empty
  bool found() const { return route != nullptr; }
};
// Matches method and path against Routes (a literal row beats a placeholder
// row) and takes the key from the row's source; without a form a "form:"
// source yields an empty key.
Resolved Resolve(std::string_view method, std::string_view path, const http::Values* form);

// What the main till's handler answered for the replayed request.
struct ApplyAnswer {
  int Status = 0;  // 0 reads as 200
  std::map<std::string, std::string> Headers;
  std::string Body;
  std::string Entity;
  std::string EntityID;
  std::string UpdatedAt;
};

// Why the main till did not apply a change. An empty code means it did not
// answer, or gave no usable answer.
struct Error {
  int Status = 0;
  std::string Code;
  std::string Text() const;
  std::string_view MessageKey() const;
  int HTTPStatus() const;
};

// The page-navigation headers a forwarded submission carries, and the
// headers of the main till's answer relayed back.
extern const std::string_view kHtmxRequestHeaders[6];
extern const std::string_view kAnswerHeaders[13];

// The main till's side: POST "/api/sync/catalog/apply" replays the
// submission through the handler of the route table's row, on router.
void registerSyncCatalog(auth::Router& router, const Deps& deps);

// The request record the main till receives.
struct ApplyRequest {
  std::string Method, Path, Query;
  std::map<std::string, std::vector<std::string>> Form;
  std::map<std::string, std::string> Headers;
  std::string Locale, BaseUpdatedAt, ActorID, ApproverID;
  // The person's proof for the main till: the approving manager's PIN typed
  // for the change, and the actor's sign-in proof this till holds. Never
  // logged or stored.
  std::string ApproverPIN, ActorProof;
  // Of a create: a retry after a lost answer gets the main till's first
  // answer and makes nothing twice.
  std::string IdempotencyKey;
};
std::string EncodeApplyRequest(const ApplyRequest& req);

// Writes a refusal (status and message key) in the caller's own form.
using Refuser = std::function<void(http::ResponseWriter&, http::Request&, int status, std::string_view key)>;
// The key translated for the request, as plain text.
void PlainRefuser(http::ResponseWriter& w, http::Request& r, int status, std::string_view key);

// True when the request was dealt with here (forwarded and answered, or
// refused); false on a main or single till, where the caller runs locally.
// The approver is the manager whose PIN approved the action on this till.
bool ForwardElevated(http::ResponseWriter& w, http::Request& r, const Deps& deps, std::string_view approver_id,
                     const Refuser& refuser = {});
bool Forward(http::ResponseWriter& w, http::Request& r, const Deps& deps, const Refuser& refuser = {});

// Posts the request to "<main>/api/sync/catalog/apply" with the sync bearer,
// over the peer transport, within 5 s.
std::expected<ApplyAnswer, Error> applyOnMain(const Context& ctx, const Deps& deps, const ApplyRequest& req);

// The stamps the main till answered for records saved from this till, so an
// editor opened before the local copy caught up does not meet a conflict of
// its own making. Entries live 10 minutes; at most 512, each with at most 16
// superseded stamps. Times come from the pinnable clock.
class savedStamps {
 public:
  // The answered stamp when the given one was superseded by a save from this
  // till within 10 minutes; else the stamp unchanged.
  std::string base(std::string_view main, std::string_view entity, std::string_view id, std::string_view stamp);
  // sent empty: the save went before this till's copy held the record (it
  // was made here a moment ago), so every stamp older than the answered one
  // (the record as the copy brings it in before it brings that save) was
  // superseded by it.
  void remember(std::string_view main, std::string_view entity, std::string_view id, std::string_view sent,
                std::string_view answered);
  size_t size();

 private:
  struct savedStamp {
    std::vector<std::string> past;
    std::string latest;
    Time at;
    bool older_superseded = false;  // every stamp before latest counts as past
  };
  void evict(Time now);
  std::mutex mu_;
  std::map<std::string, savedStamp, std::less<>> entries_;
};
// The process's one store.
savedStamps& stampStore();

}  // namespace cv::pages::catalogsync
