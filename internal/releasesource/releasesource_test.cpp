/*
 * Exercises base parsing, asset trust and URL cleaning through tables of literal URLs, with no
 * network involved. Parse is the usual way in: its Source is asked for the URLs it builds and for
 * the downloads it accepts, while CleanURL is also tested directly because both steps rest on it.
 * Expected strings are exact where a URL is built, and partial where only the detail of a refusal
 * matters.
 */
#include "internal/releasesource/releasesource.h"

#include <gtest/gtest.h>

namespace cv::releasesource {
namespace {

// Covers what Parse normalises before building URLs: outer spaces, trailing slashes, one
// "/latest", the case of scheme and host, and the host's trailing dot. The case of the path is
// kept, as Acme/Till shows.
TEST(ReleaseSource, ParsesBasesIntoTheirURLs) {
  struct Case {
    std::string base, latest, tag;
  } cases[] = {
      {"", "https://api.github.com/repos/corvane/corvane-pos/releases/latest",
       "https://api.github.com/repos/corvane/corvane-pos/releases/tags/v0.36.3"},
      {" https://api.github.com/repos/Acme/Till/releases/latest/ ", "https://api.github.com/repos/Acme/Till/releases/latest",
       "https://api.github.com/repos/Acme/Till/releases/tags/v0.36.3"},
      {"HTTPS://API.GitHub.com./repos/a/b/releases", "https://api.github.com/repos/a/b/releases/latest",
       "https://api.github.com/repos/a/b/releases/tags/v0.36.3"},
      {"https://Updates.Example.COM.:8443/rel", "https://updates.example.com:8443/rel/latest",
       "https://updates.example.com:8443/rel/tags/v0.36.3"},
      {"https://[2001:DB8::1]:9/r/latest", "https://[2001:db8::1]:9/r/latest", "https://[2001:db8::1]:9/r/tags/v0.36.3"},
      {"http://127.0.0.1:4000/releases", "http://127.0.0.1:4000/releases/latest",
       "http://127.0.0.1:4000/releases/tags/v0.36.3"},
      {"https://example.com", "https://example.com/latest", "https://example.com/tags/v0.36.3"},
      // Trailing slashes, however many, name the same releases; the host's root is the host.
      {"http://127.0.0.1:4000/rel//", "http://127.0.0.1:4000/rel/latest", "http://127.0.0.1:4000/rel/tags/v0.36.3"},
      {"http://127.0.0.1:4000//", "http://127.0.0.1:4000/latest", "http://127.0.0.1:4000/tags/v0.36.3"},
      {"https://example.com/rel/latest//", "https://example.com/rel/latest", "https://example.com/rel/tags/v0.36.3"},
      {"https://example.com/#", "https://example.com/latest", "https://example.com/tags/v0.36.3"},
      // A base's escapes stay as written: what it names does not change.
      {"https://example.com/a%2Fb%aA", "https://example.com/a%2Fb%aA/latest", "https://example.com/a%2Fb%aA/tags/v0.36.3"},
  };
  for (const auto& c : cases) {
    auto s = Parse(c.base);
    ASSERT_TRUE(s) << c.base << ": " << s.error().message();
    EXPECT_EQ(s->LatestURL(), c.latest) << c.base;
    EXPECT_EQ(s->TagURL("0.36.3"), c.tag) << c.base;
    // Feeds the built URL back through CleanURL, so a doubled slash left by the joining would show
    // up here.
    EXPECT_TRUE(CleanURL(s->LatestURL()).ok) << c.base << ": every URL a source gives is plain";
  }
  // Equality compares every field of Source, including the private asset host and path prefix that
  // the URL checks above do not see.
  EXPECT_EQ(*Parse(""), *Parse(std::string(kDefaultBase) + "/latest/"));
  // Build reads CV_UPDATE_RELEASE_SOURCE, so these two checks depend on how the test binary was
  // compiled.
  ASSERT_TRUE(Build());
  EXPECT_EQ(*Build(), *Parse("")) << "a normal build compiles no base";
}

TEST(ReleaseSource, RefusesBasesWithTheirDetail) {
  struct Case {
    std::string base, detail;
  } cases[] = {
      {"https://example.com/r?x=1", "not a plain absolute URL"},
      {"https://example.com/r?", "not a plain absolute URL"},
      {"https://example.com/r#top", "not a plain absolute URL"},
      {"https://user:pw@example.com/r", "not a plain absolute URL"},
      {"https://example.com/a/../r", "not a plain absolute URL"},
      {"https://example.com/a//r", "not a plain absolute URL"},
      {"https://example.com/a/./r", "not a plain absolute URL"},
      {"https://ex%61mple.com/r", "not a plain absolute URL"},
      {"http://127.0.27.0.", "not a plain absolute URL"},
      {"https://../r", "not a plain absolute URL"},
      {"https://example..com/r", "not a plain absolute URL"},
      {"/releases", "not a plain absolute URL"},
      {"http://example.com/r", "plain http is refused to another machine, use https"},
      {"http://10.0.0.5/r", "plain http is refused to another machine, use https"},
      {"ftp://example.com/r", "must be an https URL"},
      {"https://api.github.com/repos/a/b/releases/x", "must be https://api.github.com/repos/<owner>/<repo>/releases"},
      {"https://api.github.com:443/repos/a/b/releases", "must be https://api.github.com/repos/<owner>/<repo>/releases"},
      {"https://api.github.com/repos/a/b/release", "must be https://api.github.com/repos/<owner>/<repo>/releases"},
      {"https://api.github.com/repos//b/releases", "not a plain absolute URL"},
      {"https://github.com/a/b/releases", "only api.github.com"},
      {"https://gist.github.com/a/b/releases", "only api.github.com"},
      {"https://objects.githubusercontent.com/r", "only api.github.com"},
  };
  for (const auto& c : cases) {
    auto s = Parse(c.base);
    ASSERT_FALSE(s) << c.base;
    EXPECT_TRUE(Is(s.error(), ErrInvalid)) << c.base;
    // The message begins with the text of ErrInvalid, so the detail is searched for inside it.
    EXPECT_NE(s.error().message().find(c.detail), std::string::npos) << c.base << ": " << s.error().message();
    // Checks both directions: the plain http refusals must wrap this error as well as ErrInvalid,
    // and the other refusals must not.
    EXPECT_EQ(Is(s.error(), ErrPlainHTTPElsewhere), c.detail.starts_with("plain http")) << c.base;
  }
}

TEST(ReleaseSource, TrustsOnlyFilesOfTheRelease) {
  // Asset paths of the code host are compared in lower case, so this base accepts files under
  // "/corvane/pos/releases/download/" in any case. They must come from github.com, not from the
  // API host that the base names.
  Source hosted = *Parse("https://api.github.com/repos/Corvane/POS/releases");
  // For any other host the path prefix is just "/": files may lie outside "/r", but scheme, host
  // and port must match the base.
  Source own = *Parse("https://updates.example.com:8443/r");
  // An http base trusts http only; even https to the same address and port is refused.
  Source loop = *Parse("http://127.0.0.1:4000/r");
  struct Case {
    const Source* s;
    std::string url;
    bool trusted;
  } cases[] = {
      {&hosted, "https://github.com/corvane/pos/releases/download/v1/a.tar.gz", true},
      {&hosted, "https://GitHub.com./CORVANE/Pos/releases/download/v1/a.tar.gz", true},
      {&hosted, "https://github.com/corvane/pos/releases/download/v1/a.tar.gz?x", false},
      {&hosted, "https://github.com:443/corvane/pos/releases/download/v1/a", false},
      {&hosted, "https://api.github.com/corvane/pos/releases/download/v1/a", false},
      {&hosted, "https://github.com/corvane/pos/archive/v1.tar.gz", false},
      {&hosted, "https://github.com/corvane/pos/releases/download/../../x", false},
      {&hosted, "http://github.com/corvane/pos/releases/download/v1/a", false},
      {&hosted, "https://github.com/corvane/other/releases/download/v1/a", false},
      {&own, "https://UPDATES.example.com:8443/files/a.tar.gz", true},
      {&own, "https://updates.example.com/files/a.tar.gz", false},
      {&own, "https://updates.example.com:8444/files/a.tar.gz", false},
      {&own, "https://updates.example.com:8443/files//a.tar.gz", false},
      {&own, "https://updates.example.com:8443/files/a.tar.gz#frag", false},
      {&loop, "http://127.0.0.1:4000/files/a", true},
      {&loop, "https://127.0.0.1:4000/files/a", false},
      {&loop, "http://127.0.0.1:4001/files/a", false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.s->AssetTrusted(c.url), c.trusted) << c.url;
  // A default Source has an empty asset host, which AssetTrusted refuses before parsing the URL.
  EXPECT_FALSE(Source().AssetTrusted("https://github.com/corvane/pos/releases/download/v1/a"));
}

TEST(ReleaseSource, CleanURLKeepsTheCanonicalHostAndPort) {
  // The port is kept as written, and an IPv6 host keeps its brackets so that ":80" can follow it.
  // The path is the decoded form, "%20" becoming a space, and stays empty when the URL has none.
  struct Case {
    std::string url, host, host_port, path;
  } cases[] = {
      {"https://Example.COM./a", "example.com", "example.com", "/a"},
      {"https://[::1]:80/a%20b", "[::1]", "[::1]:80", "/a b"},
      {"https://h:8080", "h", "h:8080", ""},
  };
  for (const auto& c : cases) {
    auto r = CleanURL(c.url);
    ASSERT_TRUE(r.ok) << c.url;
    EXPECT_EQ(r.parts.host, c.host);
    EXPECT_EQ(r.parts.host_port, c.host_port);
    EXPECT_EQ(r.parts.path, c.path);
  }
  // The search for ".." runs on the decoded path, where "%2e%2e" has already become two dots.
  EXPECT_FALSE(CleanURL("https://h/%2e%2e/x").ok) << "an encoded parent step is still one";
  // Parse accepts such a base only because it strips trailing slashes before calling CleanURL.
  EXPECT_FALSE(CleanURL("https://h/a/").ok) << "a trailing slash is not clean";
}

}  // namespace
}  // namespace cv::releasesource
