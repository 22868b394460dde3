#pragma once
// The router. Patterns are "[METHOD ]/path" with literal segments, "{name}"
// (one segment), "{name...}" (the rest of the path, last only), "{$}" (the path
// ends here, after a slash) and a trailing "/" (the whole subtree). The most
// specific pattern wins; GET also serves HEAD. A path registered only under
// other methods answers 405 with "Allow", also where a less specific pattern
// without a method (the catch-all "/", a subtree) covers it: that pattern
// serves the paths nobody declared, never the other methods of one that is.
// A request for "/x" where only the subtree "/x/" exists is redirected there.
// Two patterns that match some request alike (neither more specific) are
// refused when the second is registered.
//
// Register every route before serving; lookups are then safe from any thread.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "platform/http/response.h"

namespace cv::http {

class Request;

class ServeMux {
 public:
  ServeMux();
  ~ServeMux();
  ServeMux(const ServeMux&) = delete;
  ServeMux& operator=(const ServeMux&) = delete;

  // Refuses a malformed pattern, or one that conflicts with a registered one;
  // the first refusal is also kept in Err(), so that start-up can refuse to
  // serve even when a caller dropped it.
  Status Handle(std::string_view pattern, Handler h);
  const std::optional<Error>& Err() const { return err_; }
  // Every registered pattern, in the order of registration.
  std::vector<std::string> Patterns() const;

  struct Route {
    int status = 404;  // 200 served by pattern, 301 redirect to location, 404, 405
    const Handler* handler = nullptr;
    int index = -1;        // 200: the pattern's number, counted from 0 in the order of registration
    std::string pattern;   // the pattern that serves (or would serve after the redirect)
    std::string location;  // 301: the same path with a trailing slash, and the query
    std::string allow;     // 405: the methods that would be served, "GET, HEAD, POST"
    std::vector<std::pair<std::string, std::string>> values;  // decoded wildcard values
  };
  // Which pattern would serve a request, without serving it. raw_path is the
  // escaped path as sent.
  Route Lookup(std::string_view method, std::string_view raw_path, std::string_view raw_query = {}) const;
  Route Match(const Request& r) const;
  // The same without the query, and without a copy: the answer this thread
  // remembers, valid until the thread's next look-up through any router.
  // Every request is looked up by the access layer and again here, and
  // neither needs its own copy.
  const Route& Recall(std::string_view method, std::string_view raw_path) const;

  // Routes r: sets its pattern and wildcard values and calls the handler, or
  // answers the redirect, 405 or 404.
  void ServeHTTP(ResponseWriter& w, Request& r) const;
  // A handler that serves through this router (which must outlive it).
  Handler AsHandler() const;

  struct Impl;

 private:
  Route Resolve(std::string_view method, std::string_view raw_path) const;
  std::unique_ptr<Impl> impl_;
  std::optional<Error> err_;
};

// A router over a fixed table of routes, for a small server of its own: the
// first refusal (a malformed pattern, a conflict) fails it and names the
// patterns, so that its start stops as the till's own does.
struct MuxRoute {
  std::string pattern;
  Handler handler;
};
Result<std::shared_ptr<ServeMux>> NewServeMux(std::vector<MuxRoute> routes);

}  // namespace cv::http
