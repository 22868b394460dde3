/*
 * Wraps the HTTP mux so that each registered route carries an access policy, which can be read
 * before the request is served. Handle records a policy only once the mux has taken the pattern,
 * and gathers refusals that Err later reports together. PolicyFor asks the mux which route would
 * serve a request and reads the policy by that route's number.
 */
#include "internal/auth/router.h"

#include "internal/base/text.h"
#include "platform/http/request.h"

namespace cv::auth {

namespace {

// PolicyFor returns references, so the fallback has to live as long as the program. Its defaults
// demand a live session.
const RoutePolicy kUnrouted{};

}  // namespace

std::string_view PatternPath(std::string_view pattern) {
  size_t space = pattern.find_first_of(" \t");
  if (space == std::string_view::npos) return pattern;
  std::string_view path = pattern.substr(space);
  while (!path.empty() && (path.front() == ' ' || path.front() == '\t')) path.remove_prefix(1);
  return path;
}

void Router::Handle(std::string_view pattern, http::Handler h, RoutePolicy policy) {
  std::string path(PatternPath(pattern));
  if (auto it = pattern_by_path_.find(path); it != pattern_by_path_.end()) {
    const RoutePolicy& other = by_pattern_.at(it->second);
    // Only access and body cap must agree between the methods of a path; background, query poll
    // and board may differ.
    if (other.access != policy.access || other.body_cap != policy.body_cap) {
      refusals_.push_back(Errorf("pattern {} declares another access than pattern {} for the same path",
                                 Quote(pattern), Quote(it->second)));
      return;
    }
  }
  // The mux goes first, so that a refused pattern adds nothing to by_index_, whose positions have
  // to match the mux's route numbers.
  if (auto st = mux_.Handle(pattern, std::move(h)); !st) {
    refusals_.push_back(st.error());
    return;
  }
  // Keeps the first pattern of a path, against which later methods are compared.
  pattern_by_path_.try_emplace(std::move(path), pattern);
  by_index_.push_back(policy);
  by_pattern_.insert_or_assign(std::string(pattern), std::move(policy));
}

Status Router::Err() const {
  if (refusals_.empty()) return Ok();
  if (refusals_.size() == 1) return Fail(refusals_.front());
  std::string message;
  for (const Error& e : refusals_) {
    if (!message.empty()) message += "; ";
    message += e.message();
  }
  return Fail(Errorw(std::move(message), refusals_));
}

const RoutePolicy* Router::served(const http::ServeMux::Route& route) const {
  // The index is tested for below zero before the cast, which would turn -1 into a huge number.
  if (route.status != 200 || route.index < 0 || static_cast<size_t>(route.index) >= by_index_.size()) return nullptr;
  return &by_index_[static_cast<size_t>(route.index)];
}

const RoutePolicy& Router::PolicyFor(std::string_view method, std::string_view raw_path) const {
  // The router takes only paths from the root.
  if (raw_path.empty() || raw_path.front() != '/') return kUnrouted;
  const http::ServeMux::Route& route = mux_.Recall(method, raw_path);
  if (const RoutePolicy* p = served(route)) return *p;
  if (route.status == 405) {
    // Each look-up below replaces the remembered route.
    const std::string allow = route.allow;
    for (std::string_view allowed : Split(allow, ',')) {
      if (const RoutePolicy* p = served(mux_.Lookup(TrimSpace(allowed), raw_path))) return *p;
    }
  }
  return kUnrouted;
}

const RoutePolicy& Router::PolicyFor(const http::Request& r) const { return PolicyFor(r.method(), r.raw_path()); }

bool Router::Serves(std::string_view href) const {
  const std::string_view path = href.substr(0, href.find_first_of("?#"));
  if (path.empty() || path.front() != '/') return false;
  const http::ServeMux::Route route = mux_.Lookup("GET", path);
  if (route.status != 200) return false;
  const std::string_view pattern(route.pattern);
  const size_t space = pattern.find(' ');
  const std::string_view pattern_path = space == std::string_view::npos ? pattern : pattern.substr(space + 1);
  // The catch-all "/" also answers unknown paths: "/typo" served by it gives false, "/" itself
  // gives true.
  return pattern_path != "/" || path == "/";
}

}  // namespace cv::auth
