/*
 * Drives the CSV reader with in-memory input cut into pieces whose size each test picks. The two
 * tables go through a helper that reads to the end of input or the first error and hands back both
 * the records and the error, so a case can check what was delivered before a failure. The other
 * tests call the reader directly, for the prefix, the position counters and errors raised by the
 * source.
 */
#include "catimport/csv/csv.h"

#include <gtest/gtest.h>

namespace cv::csv {
namespace {

using Records = std::vector<std::vector<std::string>>;

// Hands its bytes over n at a time, so records straddle every buffer edge.
class Trickle final : public upload::Reader {
 public:
  Trickle(std::string bytes, size_t n) : bytes_(std::move(bytes)), n_(n) {}
  // Once the bytes run out this returns 0 with no error, which is the one end-of-input signal the
  // reader under test gets.
  Result<size_t> Read(std::span<char> buf) override {
    size_t k = std::min({buf.size(), bytes_.size() - pos_, n_});
    std::copy_n(bytes_.data() + pos_, k, buf.data());
    pos_ += k;
    return k;
  }

 private:
  std::string bytes_;
  size_t pos_ = 0, n_;
};

struct ReadAll {
  Records records;
  std::optional<Error> err;
};

ReadAll readAll(const std::string& in, Options o = {}, size_t piece = 1 << 20) {
  Trickle src(in, piece);
  Reader r(src, o);
  ReadAll out;
  std::vector<std::string> rec;
  for (;;) {
    auto st = r.Read(rec);
    if (!st) {
      // End of input is the normal way out and leaves err empty; any other error is kept beside
      // the records read so far.
      if (!Is(st.error(), upload::ErrEOF)) out.err = st.error();
      return out;
    }
    // A copy, because the next Read fills the same vector again.
    out.records.push_back(rec);
  }
}

TEST(Reader, Records) {
  struct Case {
    const char* name;
    std::string in;
    Options options;
    Records want;
  } cases[] = {
      {"plain", "a,b,c\n1,2,3\n", {}, {{"a", "b", "c"}, {"1", "2", "3"}}},
      {"no final line end", "a,b\n1,2", {}, {{"a", "b"}, {"1", "2"}}},
      {"CR LF and a final CR", "a,b\r\n1,2\r", {}, {{"a", "b"}, {"1", "2"}}},
      {"empty lines skipped", "\n\na\n\r\n\nb\n\n", {}, {{"a"}, {"b"}}},
      {"a line of spaces is a record", " \n", {}, {{" "}}},
      {"delimiters only", ",,\n", {}, {{"", "", ""}}},
      {"any number of fields", "a\nb,c,d\n\ne,f\n", {}, {{"a"}, {"b", "c", "d"}, {"e", "f"}}},
      {"quoted delimiters, quotes and line breaks", "\"a,b\",\"say \"\"hi\"\"\",\"two\r\nlines\"\n", {}, {{"a,b", "say \"hi\"", "two\nlines"}}},
      {"an empty quoted field", "\"\",x\n", {}, {{"", "x"}}},
      {"a lone CR is text", "a\rb,c\n", {}, {{"a\rb", "c"}}},
      {"semicolons", "a;b,c;d\n", {.delimiter = ';'}, {{"a", "b,c", "d"}}},
      {"tabs", "a\tb\n", {.delimiter = '\t'}, {{"a", "b"}}},
      {"lenient: a bare quote", "a\"b,c\n", {.lazy_quotes = true}, {{"a\"b", "c"}}},
      {"lenient: a stray quote in quotes", "\"a\"b\",c\n", {.lazy_quotes = true}, {{"a\"b", "c"}}},
      {"lenient: the input ends in quotes", "\"abc", {.lazy_quotes = true}, {{"abc"}}},
  };
  for (const auto& c : cases) {
    // Pieces of one and two bytes split CR LF pairs and doubled quotes across reads; the last size
    // hands each input over whole.
    for (size_t piece : {size_t{1}, size_t{2}, size_t{1} << 20}) {
      auto got = readAll(c.in, c.options, piece);
      // The streamed text is evaluated only when the expectation fails, so err is dereferenced
      // only when it holds an error.
      EXPECT_FALSE(got.err) << c.name << ": " << got.err->message();
      EXPECT_EQ(got.records, c.want) << c.name << " in pieces of " << piece;
    }
  }
}

TEST(Reader, StrictQuotingErrors) {
  // Columns count from 1: in c,d"e the quote is the fourth character. The last case names two
  // lines, the one where the record began and the one where the input ran out.
  struct Case {
    std::string in;
    const Error* want;
    const char* message;
    size_t records_before;
  } cases[] = {
      {"a,b\nc,d\"e\n", &ErrBareQuote, "parse error on line 2, column 4: bare \" in non-quoted field", 1},
      {"\n\"ab\"c\n", &ErrQuote, "parse error on line 2, column 4: extraneous or missing \" in quoted-field", 0},
      {"x\n\"a\nb\nc", &ErrQuote, "record on line 2; parse error on line 4, column 2: extraneous or missing \" in quoted-field", 1},
  };
  for (const auto& c : cases) {
    auto got = readAll(c.in);
    ASSERT_TRUE(got.err) << c.in;
    EXPECT_TRUE(Is(*got.err, *c.want)) << got.err->message();
    EXPECT_EQ(got.err->message(), c.message);
    EXPECT_EQ(got.records.size(), c.records_before);
  }
}

TEST(Reader, LongFieldsAndThePrefix) {
  std::string big(200000, 'z');
  std::string file = "head,er\n\"" + big + "\n" + big + "\",tail\n";
  // The caller may hand over bytes it already took from the input.
  Trickle rest(file.substr(5), 4096);
  // The cut falls right after the first comma, so the header record is made of prefix and source
  // bytes together.
  Reader r(rest, {}, file.substr(0, 5));
  std::vector<std::string> rec;
  ASSERT_TRUE(r.Read(rec));
  EXPECT_EQ(rec, (std::vector<std::string>{"head", "er"}));
  ASSERT_TRUE(r.Read(rec));
  ASSERT_EQ(rec.size(), 2u);
  EXPECT_EQ(rec[0], big + "\n" + big);
  EXPECT_EQ(rec[1], "tail");
  EXPECT_EQ(r.line(), 3);
  // The offset takes in the five prefix bytes, which never passed through the source.
  EXPECT_EQ(r.offset(), static_cast<int64_t>(file.size()));
  EXPECT_TRUE(Is(r.Read(rec).error(), upload::ErrEOF));
}

TEST(Reader, ReadErrorsComeBackAsTheyAre) {
  const Error broken("disk on fire");
  struct Failing final : upload::Reader {
    const Error& e;
    explicit Failing(const Error& err) : e(err) {}
    Result<size_t> Read(std::span<char>) override { return Fail(e); }
  } src(broken);
  // The prefix has no line end, so the reader must ask the source for more; the failure there must
  // not turn "a,b" into a last record.
  Reader r(src, {}, "a,b");
  std::vector<std::string> rec;
  auto st = r.Read(rec);
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), broken));
}

}  // namespace
}  // namespace cv::csv
