// The router's precedence, method rules, redirects and conflicts.
#include "platform/http/mux.h"

#include <gtest/gtest.h>

#include "platform/http/request.h"

namespace cv::http {
namespace {

struct RouteCase {
  std::vector<std::string> patterns;
  std::string method;
  std::string path;  // escaped, as sent
  std::string want_pattern;
  int want_status;
  std::vector<std::pair<std::string, std::string>> want_values = {};
  std::string want_extra = {};  // Allow for 405, Location for 301
};

TEST(ServeMux, PrecedenceTable) {
  const std::vector<RouteCase> cases = {
      // Literal beats wildcard beats subtree.
      {{"/api/users/{id}", "/api/users/me", "/api/"}, "GET", "/api/users/me", "/api/users/me", 200},
      {{"/api/users/{id}", "/api/users/me", "/api/"}, "GET", "/api/users/42", "/api/users/{id}", 200, {{"id", "42"}}},
      {{"/api/users/{id}", "/api/users/me", "/api/"}, "GET", "/api/users/42/x", "/api/", 200},
      // A method-specific pattern beats the same path for any method; GET serves HEAD.
      {{"GET /api/users/{id}/pin", "/api/users/{id}/pin"}, "GET", "/api/users/7/pin", "GET /api/users/{id}/pin", 200,
       {{"id", "7"}}},
      {{"GET /api/users/{id}/pin", "/api/users/{id}/pin"}, "POST", "/api/users/7/pin", "/api/users/{id}/pin", 200,
       {{"id", "7"}}},
      {{"GET /x"}, "HEAD", "/x", "GET /x", 200},
      {{"GET /x", "HEAD /x"}, "HEAD", "/x", "HEAD /x", 200},
      // Known path, other method: 405 with the methods that would serve.
      {{"GET /x", "POST /x"}, "DELETE", "/x", "", 405, {}, "GET, HEAD, POST"},
      {{"POST /x"}, "GET", "/x", "", 405, {}, "POST"},
      // A pattern for every method that only covers a path (the catch-all, a
      // subtree) leaves the methods that path is declared for to themselves.
      {{"/", "POST /x"}, "GET", "/x", "", 405, {}, "POST"},
      {{"/", "POST /x"}, "HEAD", "/x", "", 405, {}, "POST"},
      {{"/", "POST /x"}, "POST", "/x", "POST /x", 200},
      {{"/", "POST /x"}, "GET", "/y", "/", 200},
      {{"/", "GET /x/{id}", "POST /x/{id}"}, "DELETE", "/x/7", "", 405, {}, "GET, HEAD, POST"},
      {{"/api/", "GET /api/x"}, "POST", "/api/x", "", 405, {}, "GET, HEAD"},
      {{"/", "POST /x/{id}"}, "GET", "/x/", "/", 200},
      {{"/x/{id}", "POST /x/a"}, "GET", "/x/a", "", 405, {}, "POST"},
      {{"/x/a", "POST /x/a"}, "GET", "/x/a", "/x/a", 200},
      // A pattern bound to the request's method serves it, however general.
      {{"POST /api/", "GET /api/x"}, "POST", "/api/x", "POST /api/", 200},
      // Unknown path: 404; the root subtree catches everything.
      {{"/a"}, "GET", "/b", "", 404},
      {{"/"}, "GET", "/anything/at/all", "/", 200},
      // {$} matches only the path that ends with the slash.
      {{"/{$}", "/"}, "GET", "/", "/{$}", 200},
      {{"/{$}", "/"}, "GET", "/other", "/", 200},
      {{"/x/{$}"}, "GET", "/x/y", "", 404},
      // {name...} takes the rest of the path, decoded, possibly empty.
      {{"GET /themes/{file...}"}, "GET", "/themes/dark/app%20x.css", "GET /themes/{file...}", 200,
       {{"file", "dark/app x.css"}}},
      {{"GET /themes/{file...}"}, "GET", "/themes/", "GET /themes/{file...}", 200, {{"file", ""}}},
      {{"GET /plugin-icons/{plugin}/{version}/{file...}"}, "GET", "/plugin-icons/p1/2.0/a/b.svg",
       "GET /plugin-icons/{plugin}/{version}/{file...}", 200,
       {{"plugin", "p1"}, {"version", "2.0"}, {"file", "a/b.svg"}}},
      // An escaped slash stays inside its segment.
      {{"/codes/{code}", "/codes/{code}/info"}, "GET", "/codes/AB%2F12", "/codes/{code}", 200, {{"code", "AB/12"}}},
      // A wildcard never matches the empty segment after a trailing slash.
      {{"/items/{id}"}, "GET", "/items/", "", 404},
      // The subtree without its slash redirects there, keeping the query.
      {{"/x/"}, "GET", "/x", "/x/", 301, {}, "/x/?q=1"},
      {{"/x/{rest...}"}, "GET", "/x", "/x/{rest...}", 301, {}, "/x/?q=1"},
      {{"/x/", "/x"}, "GET", "/x", "/x", 200},
      // Longer literal prefixes win among subtrees.
      {{"/a/", "/a/b/"}, "GET", "/a/b/c", "/a/b/", 200},
      {{"/a/", "/a/b/"}, "GET", "/a/c", "/a/", 200},
  };
  for (const auto& c : cases) {
    ServeMux mux;
    for (const auto& p : c.patterns) ASSERT_TRUE(mux.Handle(p, [](ResponseWriter&, Request&) {})) << p;
    auto r = mux.Lookup(c.method, c.path, "q=1");
    std::string label = c.method + " " + c.path + " against " + c.patterns.front();
    EXPECT_EQ(r.status, c.want_status) << label;
    EXPECT_EQ(r.pattern, c.want_pattern) << label;
    EXPECT_EQ(r.values, c.want_values) << label;
    if (c.want_status == 405) {
      EXPECT_EQ(r.allow, c.want_extra) << label;
    }
    if (c.want_status == 301) {
      EXPECT_EQ(r.location, c.want_extra) << label;
    }
    EXPECT_EQ(r.handler != nullptr, c.want_status == 200) << label;
  }
}

TEST(ServeMux, ConflictsAreRefusedAtRegistration) {
  struct Case {
    std::string first, second;
    bool conflict;
  };
  const std::vector<Case> cases = {
      {"/a", "/a", true},
      {"GET /a", "GET /a", true},
      {"/a/{x}", "/a/{y}", true},               // same requests, other names
      {"/a/{x}/c", "/a/b/{y}", true},           // overlap, neither more specific
      {"GET /a/{x}", "/a/b", true},             // method more specific, path more general
      {"/x/", "/x/{rest...}", true},            // both the whole subtree
      {"GET /a", "HEAD /a", false},             // HEAD is more specific than GET
      {"GET /a", "POST /a", false},             // disjoint methods
      {"/a/{x}", "/a/b", false},                // literal more specific
      {"/a/{$}", "/a/{x}", false},              // a wildcard never matches the empty segment
      {"/a/", "/a/{x}", false},                 // subtree more general
      {"/{x}/b", "/a/{y}/c", false},            // different lengths
  };
  for (const auto& c : cases) {
    ServeMux mux;
    ASSERT_TRUE(mux.Handle(c.first, [](ResponseWriter&, Request&) {}));
    auto st = mux.Handle(c.second, [](ResponseWriter&, Request&) {});
    EXPECT_EQ(!st.has_value(), c.conflict) << c.first << " then " << c.second;
    EXPECT_EQ(mux.Err().has_value(), c.conflict) << "the refusal is remembered";
    if (!st) {
      EXPECT_NE(st.error().message().find("conflicts with"), std::string::npos) << st.error().message();
    }
  }
}

TEST(ServeMux, ATableWithAConflictOrABadPatternBuildsNoRouter) {
  const Handler any = [](ResponseWriter&, Request&) {};
  auto good = NewServeMux({{"GET /healthz", any}, {"GET /{$}", any}, {"POST /api/retry", any}});
  ASSERT_TRUE(good) << good.error().message();
  EXPECT_EQ((*good)->Patterns(), (std::vector<std::string>{"GET /healthz", "GET /{$}", "POST /api/retry"}));
  EXPECT_EQ((*good)->Lookup("GET", "/api/retry").status, 405);

  auto twice = NewServeMux({{"GET /healthz", any}, {"POST /x", any}, {"GET /healthz", any}});
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().message(),
            R"(pattern "GET /healthz" conflicts with pattern "GET /healthz": both match the same requests)");
  auto bad = NewServeMux({{"GET /a/{x", any}});
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message().find("GET /a/{x"), std::string::npos) << bad.error().message();
}

TEST(ServeMux, MalformedPatternsAreRefused) {
  for (std::string p : {"", "GET", "a/b", "example.com/x", "/a/{x", "/a/b{x}", "/{$}/a", "/{a...}/b",
                        "/{}", "/{1x}", "/{x}/{x}", "G(T /a", "/a/{x-y}"}) {
    ServeMux mux;
    EXPECT_FALSE(mux.Handle(p, [](ResponseWriter&, Request&) {})) << p;
  }
  ServeMux mux;
  EXPECT_FALSE(mux.Handle("/a", nullptr)) << "a missing handler";
}

TEST(ServeMux, MatchReadsTheRequestAsTheServerMadeIt) {
  ServeMux mux;
  ASSERT_TRUE(mux.Handle("GET /api/users/{id}/pin", [](ResponseWriter&, Request&) {}));
  auto req = Request::New("HEAD", "/api/users/a%20b/pin?x=1");
  ASSERT_TRUE(req);
  auto r = mux.Match(**req);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.pattern, "GET /api/users/{id}/pin");
  ASSERT_EQ(r.values.size(), 1u);
  EXPECT_EQ(r.values[0].second, "a b");
}

}  // namespace
}  // namespace cv::http
