// Multipart streams, media types, query strings, cookies and JSON texts.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "platform/http/json.h"
#include "platform/http/mime.h"
#include "platform/http/multipart.h"
#include "platform/http/request.h"

namespace cv::http {
namespace {

// Hands out a text in pieces of at most `step` bytes, so that every boundary
// and header line is split across reads somewhere.
class PieceReader : public Reader {
 public:
  PieceReader(std::string s, size_t step) : s_(std::move(s)), step_(step) {}
  // Gives the smallest of the buffer, the step and what is left, so a step of 3 reads "abcd" as
  // "abc" and then "d". Once the text is used up it returns 0, with no error.
  Result<size_t> Read(std::span<char> buf) override {
    size_t n = std::min({buf.size(), step_, s_.size() - off_});
    std::memcpy(buf.data(), s_.data() + off_, n);
    off_ += n;
    return n;
  }

 private:
  std::string s_;
  size_t step_, off_ = 0;
};

// Builds a stream with the boundary "XyZ" from disposition, type and content. An empty type leaves
// the Content-Type line out. The line before the first boundary belongs to no part, and a reader
// has to skip it.
std::string Body(const std::vector<std::tuple<std::string, std::string, std::string>>& parts) {
  std::string b = "preamble to ignore\r\n";
  for (const auto& [disp, type, content] : parts) {
    b += "--XyZ\r\nContent-Disposition: " + disp + "\r\n";
    if (!type.empty()) b += "Content-Type: " + type + "\r\n";
    // The line break after the content belongs to the next boundary and not to the part, so
    // content "1" must read back as "1" alone.
    b += "\r\n" + content + "\r\n";
  }
  return b + "--XyZ--\r\n";
}

TEST(Multipart, PartsSurviveEverySplitOfTheStream) {
  // Content full of near misses: the boundary followed by more letters, cut short, or with a space
  // inside. A reader that matches too early would cut the file off here.
  std::string tricky = "line\r\n--XyZnot\r\n--Xy\r\n-- XyZ\r\n\r\n--XyZX";
  std::string body = Body({{R"(form-data; name="a")", "", "1"},
                           {R"(form-data; name="f"; filename="C:\dir\r.csv")", "text/csv", tricky},
                           {R"(form-data; name="empty")", "", ""}});
  // A step of 1 splits between any two bytes, while 100000 is more than the whole body, so there
  // the step never limits a read.
  for (size_t step : {1u, 2u, 3u, 7u, 64u, 100000u}) {
    PieceReader in(body, step);
    MultipartReader mr(in, "XyZ");
    auto form = mr.ReadForm(1 << 20);
    ASSERT_TRUE(form) << step << ": " << form.error().message();
    EXPECT_EQ(form->value.Get("a"), "1") << step;
    EXPECT_TRUE(form->value.Has("empty"));
    ASSERT_EQ(form->file.count("f"), 1u);
    const FileHeader& fh = form->file.at("f").front();
    EXPECT_EQ(fh.filename, "r.csv") << "folders of either slash are dropped";
    EXPECT_EQ(fh.header.Get("content-type"), "text/csv");
    // The file is small enough to be held in memory, and its bytes must match exactly whatever the
    // step was.
    EXPECT_EQ(*fh.memory, tricky) << step;
  }
}

TEST(Multipart, MalformedAndOversizedStreamsFail) {
  struct Case {
    std::string body;
    std::string why;
  };
  std::vector<Case> cases = {
      {"", "empty body"},
      {"--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nno end", "no closing boundary"},
      {"--XyZ\r\nbroken header line\r\n\r\nx\r\n--XyZ--\r\n", "header line without a colon"},
      {"--XyZ\r\nX-Big: " + std::string(20000, 'h') + "\r\n\r\nx\r\n--XyZ--\r\n", "part header too large"},
  };
  std::string many;
  // Each of these 1001 parts is well formed, so only their number can make the form fail.
  for (int i = 0; i < 1001; ++i) many += "--XyZ\r\nContent-Disposition: form-data; name=\"v\"\r\n\r\nx\r\n";
  cases.push_back({many + "--XyZ--\r\n", "too many parts"});
  for (const auto& c : cases) {
    PieceReader in(c.body, 4096);
    MultipartReader mr(in, "XyZ");
    EXPECT_FALSE(mr.ReadForm(1 << 20)) << c.why;
  }
  PieceReader in(Body({{R"(form-data; name="v")", "", std::string(100, 'v')}}), 4096);
  MultipartReader mr(in, "XyZ");
  // The argument is -10485760 + 50 = -10485710. For 50 bytes to remain, ReadForm has to allow 10
  // MiB for text fields on top of what it is given. The field "v" holds 100 bytes and goes past
  // that.
  auto form = mr.ReadForm(-10 * (1 << 20) + 50);  // leaves 50 bytes for text fields
  ASSERT_FALSE(form);
  EXPECT_TRUE(Is(form.error(), ErrMessageTooLarge));
}

TEST(Multipart, OnlyFormDataWithABoundaryIsMultipart) {
  // An empty stream is enough, because these cases are decided by the content type alone; the last
  // one succeeds without any body.
  PieceReader in("", 1);
  EXPECT_TRUE(Is(NewMultipartReader("application/json", in).error(), ErrNotMultipart));
  EXPECT_TRUE(Is(NewMultipartReader("", in).error(), ErrNotMultipart));
  EXPECT_FALSE(NewMultipartReader("multipart/form-data", in)) << "no boundary";
  // The type matches in any letter case, and a quoted boundary may contain a space.
  EXPECT_TRUE(NewMultipartReader("Multipart/Form-Data; boundary=\"a b\"", in));
}

TEST(MediaType, ParsesParametersAndRefusesDuplicates) {
  // The file name comes twice, once plain and once percent-encoded with its charset. %C3%AF
  // decodes to the two UTF-8 bytes expected below.
  auto mt = ParseMediaType(R"(form-data; name="field"; filename*=UTF-8''na%C3%AFve.txt; filename="plain.txt")");
  ASSERT_TRUE(mt) << mt.error().message();
  EXPECT_EQ(mt->type, "form-data");
  EXPECT_EQ(mt->params.at("name"), "field");
  EXPECT_EQ(mt->params.at("filename"), "na\xC3\xAFve.txt") << "the extended form wins";
  // Covers three things at once: the parameter name is lowercased, the escaped quote is unescaped,
  // and a trailing semicolon is accepted.
  auto q = ParseMediaType(R"(text/plain; Charset="a\"b";)");
  ASSERT_TRUE(q);
  EXPECT_EQ(q->params.at("charset"), "a\"b");
  // The same name twice is refused even though the type itself is good, unlike the plain and
  // extended file names above, which may stand together.
  EXPECT_FALSE(ParseMediaType("text/plain; a=1; a=2"));
  EXPECT_FALSE(ParseMediaType("text/"));
  EXPECT_FALSE(ParseMediaType("text/plain; =x"));
  EXPECT_FALSE(ParseMediaType("text/plain; a=\"unterminated"));
}

TEST(Query, DecodesPairsAndRefusesSemicolons) {
  Values v;
  // "+" decodes to a space and %21 to "!". A key without "=" is kept with an empty value, which is
  // why Encode below writes it back as "novalue=".
  EXPECT_TRUE(ParseQuery("a=1&a=2&b=x+y%21&empty=&novalue", v));
  EXPECT_EQ(*v.All("a"), (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(v.Get("b"), "x y!");
  EXPECT_TRUE(v.Has("empty"));
  EXPECT_TRUE(v.Has("novalue"));
  Values w;
  // The answer is false, yet the values are still filled: the piece "a=1;b=2" is dropped whole and
  // "c" is kept. A caller that ignores the answer sees a partial query.
  EXPECT_FALSE(ParseQuery("a=1;b=2&c=3", w)) << "a proxy might split on ';'";
  EXPECT_FALSE(w.Has("a"));
  EXPECT_EQ(w.Get("c"), "3") << "the good pairs are kept";
  Values bad;
  // "%zz" is no valid escape, so "x" is lost and the pair after it is still read.
  EXPECT_FALSE(ParseQuery("x=%zz&y=1", bad));
  EXPECT_EQ(bad.Get("y"), "1");
  EXPECT_EQ(v.Encode(), "a=1&a=2&b=x+y%21&empty=&novalue=");
}

TEST(Request, TargetsAreDecodedOnceAndCheckedForCleanForm) {
  struct Case {
    std::string target;
    bool ok;
    std::string path;
  };
  // The path is judged after decoding, so "%2E%2E" is refused just as ".." is. A trailing slash is
  // allowed, but an empty segment in the middle, a NUL byte or a missing leading slash is not.
  for (const auto& c : std::vector<Case>{{"/a%20b/c?x=1", true, "/a b/c"},
                                         {"/a/b/", true, "/a/b/"},
                                         {"http://till.local:8080/x?y", true, "/x"},
                                         {"/a/./b", false, ""},
                                         {"/a/..", false, ""},
                                         {"/a//b", false, ""},
                                         {"/a/%2E%2E/b", false, ""},
                                         {"/%00", false, ""},
                                         {"a/b", false, ""},
                                         {"/%G1", false, ""}}) {
    auto r = Request::New("GET", c.target);
    EXPECT_EQ(r.has_value(), c.ok) << c.target;
    // A refused target yields no request, so the path can be compared only where one was made.
    if (r) {
      EXPECT_EQ((*r)->path(), c.path);
    }
  }
  auto abs = Request::New("GET", "http://till.local:8080/x?y");
  EXPECT_EQ((*abs)->host(), "till.local:8080") << "the absolute target names the host";
}

TEST(Request, TypedValuesAreKeptPerType) {
  struct User {
    std::string id;
  };
  struct Locale {
    std::string tag;
  };
  auto r = *Request::New("GET", "/");
  EXPECT_EQ(r->Value<User>(), nullptr);
  r->SetValue(User{"u1"});
  r->SetValue(Locale{"fa"});
  // The type is the key: a second User replaces the first, and the Locale set in between stays as
  // it was.
  r->SetValue(User{"u2"});
  ASSERT_NE(r->Value<User>(), nullptr);
  EXPECT_EQ(r->Value<User>()->id, "u2");
  EXPECT_EQ(r->Value<Locale>()->tag, "fa");
}

TEST(Cookies, WrittenWithTheirAttributes) {
  struct Case {
    Cookie c;
    std::string want;
  };
  // The value "fa|en|3" stays unquoted, since only a space or comma calls for quotes. In row "d"
  // the semicolon, quote and backslash are dropped, leaving "xy". A max_age of -1 is written as 0.
  const std::vector<Case> cases = {
      {{.name = "cv_session", .value = "ab12", .path = "/", .max_age = 43200, .http_only = true,
        .same_site = SameSite::kLax},
       "cv_session=ab12; Path=/; Max-Age=43200; HttpOnly; SameSite=Lax"},
      {{.name = "cv_session", .value = "", .path = "/", .max_age = 0, .http_only = true,
        .same_site = SameSite::kLax},
       "cv_session=; Path=/; Max-Age=0; HttpOnly; SameSite=Lax"},
      {{.name = "cv_translate_mode", .value = "", .path = "/", .max_age = -1}, "cv_translate_mode=; Path=/; Max-Age=0"},
      {{.name = "cv_lang", .value = "fa|en|3", .path = "/", .max_age = 31536000},
       "cv_lang=fa|en|3; Path=/; Max-Age=31536000"},
      {{.name = "t", .value = "1", .secure = true, .same_site = SameSite::kStrict}, "t=1; Secure; SameSite=Strict"},
      {{.name = "q", .value = "a b"}, "q=\"a b\""},
      {{.name = "d", .value = "x;\"y\\"}, "d=xy"},
      {{.name = "e", .value = "1", .expires = Time(std::chrono::seconds(0))},
       "e=1; Expires=Thu, 01 Jan 1970 00:00:00 GMT"},
      {{.name = "bad name", .value = "1"}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatSetCookie(c.c), c.want) << c.c.name;
  EXPECT_EQ(FormatSetCookie({.name = "s", .value = "a\r\nb"}), "s=a\r\nb")
      << "kept as it is so that the writer refuses the header";
}

TEST(Cookies, ReadFromTheRequest) {
  // Two header lines read as one list. The name with a space, the value with a quote inside and
  // the pair without a name are skipped, while "d=" is kept with an empty value.
  auto got = ParseCookies({"a=1; b=\"two\"; bad name=3; c=x\"y; =nothing; d=", "e=5"});
  std::vector<std::pair<std::string, std::string>> pairs;
  for (auto& c : got) pairs.emplace_back(c.name, c.value);
  EXPECT_EQ(pairs, (std::vector<std::pair<std::string, std::string>>{{"a", "1"}, {"b", "two"}, {"d", ""}, {"e", "5"}}));
}

// The request's one named cookie is the first well-formed pair of that name
// over all its Cookie lines, as the whole list reads it.
TEST(Cookies, OneReadByNameIsTheFirstWellFormed) {
  // An unset want means no such cookie, which differs from "": in the row "empty" the first pair
  // has no value but still wins over the later "two".
  struct Case {
    std::string name;
    std::vector<std::string> lines;
    std::optional<std::string> want;
  } cases[] = {
      {"none sent", {}, std::nullopt},
      {"not among them", {"a=1; b=2"}, std::nullopt},
      {"alone", {"cv_session=tok"}, "tok"},
      {"the first of two", {"cv_session=one; cv_session=two"}, "one"},
      {"a later line", {"a=1", "cv_session=tok"}, "tok"},
      {"the first line's over the next", {"cv_session=one", "cv_session=two"}, "one"},
      {"quoted", {"cv_session=\"tok\""}, "tok"},
      {"empty", {"cv_session=; cv_session=two"}, ""},
      {"a malformed one skipped", {"cv_session=x\"y; cv_session=good"}, "good"},
      {"a bad name is not it", {"cv session=bad; cv_sessionx=no; cv_session=ok"}, "ok"},
      {"a prefix is not it", {"cv_sess=no"}, std::nullopt},
      {"spaces around", {"  a=1 ;  cv_session=tok  "}, "tok"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Request::New("GET", "/", "");
    ASSERT_TRUE(r);
    // Each line is added as a header value of its own, so the rows with two lines test the order
    // across lines.
    for (const auto& line : c.lines) (*r)->header().Add("Cookie", line);
    EXPECT_EQ((*r)->Cookie("cv_session"), c.want);
    std::optional<std::string> first;
    // Runs the same lines through the full list and holds it to the same want, so the lookup by
    // name and the list cannot drift apart unnoticed.
    for (auto& k : ParseCookies(c.lines)) {
      if (k.name == "cv_session") {
        first = k.value;
        break;
      }
    }
    EXPECT_EQ(first, c.want) << "as the whole list reads it";
  }
}

TEST(JSON, TextsAreHTMLSafeAndKeysSorted) {
  nlohmann::json v = {{"z", "</script><b>&"}, {"a", "line\u2028sep\u2029"}, {"n", 1}};
  EXPECT_EQ(MarshalJSON(v), R"({"a":"line\u2028sep\u2029","n":1,"z":"\u003c/script\u003e\u003cb\u003e\u0026"})");
  // Turning html_safe off leaves "<", ">" and "&" alone, but the two line separators are still
  // escaped.
  EXPECT_EQ(MarshalJSON(v, {.html_safe = false}), R"({"a":"line\u2028sep\u2029","n":1,"z":"</script><b>&"})");
  nlohmann::ordered_json o;
  o["z"] = 1;
  o["a"] = 2;
  EXPECT_EQ(MarshalJSON(o), R"({"z":1,"a":2})") << "ordered where the order is the contract";
  // The byte FF is never valid in UTF-8. It comes out as U+FFFD, the bytes EF BF BD, and the call
  // does not fail.
  EXPECT_EQ(MarshalJSON(nlohmann::json("bad \xFF byte")), "\"bad \xEF\xBF\xBD byte\"");
}

// A body read ahead stays the whole body for whoever reads it next; its read
// error is the answer.
TEST(BufferBody, KeepsTheBodyWholeAndAnswersItsReadError) {
  struct Case {
    std::string name;
    int64_t max, limit;  // limit < 0: none
    bool ok;
  } cases[] = {
      {"all of it", 100, -1, true},
      {"more than read ahead", 4, -1, true},
      {"exactly the read-ahead", 11, -1, true},
      {"past the body's cap", 100, 5, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The body is 11 bytes long. A max of 4 stops the read-ahead inside it, 11 ends exactly with
    // it, and 100 goes past its end.
    auto r = Request::New("POST", "/", "a=1&b=2&c=3");
    ASSERT_TRUE(r);
    // The cap has to be set before the read-ahead. With a limit of 5 and a max of 100, BufferBody
    // itself meets the cap and returns the error.
    if (c.limit >= 0) (*r)->LimitBody(c.limit);
    auto st = (*r)->BufferBody(c.max);
    if (!c.ok) {
      ASSERT_FALSE(st);
      EXPECT_TRUE(Is(st.error(), ErrBodyTooLarge));
      continue;
    }
    ASSERT_TRUE(st) << st.error().message();
    // Reading the body afterwards must give all 11 bytes, even where only 4 were read ahead: the
    // buffered start and the unread rest come back as one.
    auto rest = ReadAll((*r)->body());
    ASSERT_TRUE(rest);
    EXPECT_EQ(*rest, "a=1&b=2&c=3");
  }
}

}  // namespace
}  // namespace cv::http
