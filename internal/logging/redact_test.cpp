#include "internal/logging/redact.h"

#include <gtest/gtest.h>


#include "internal/logging/logger.h"
#include "tests/support/log_capture.h"

namespace cv::logging {
namespace {

struct Case {
  const char* name;
  const char* in;
  const char* want;  // nullptr: unchanged
};

const Case kCases[] = {
    {"plain line", "sale 42 completed in 3ms (till 7, shift 2026-03-14)", nullptr},

    // Signed web tokens.
    {"jwt", "jwt eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0In0.dozjgNryP4J3jVmNHl0w5N_XgL0n3I9PlFUP0THsR8U ok",
     "jwt [REDACTED] ok"},
    {"jwt glued to a word", "xeyJhbGciOiJ.eyJzdWIiOi.abcdefg", nullptr},
    {"jwt parts too short", "eyJhb.eyJ.abcdefg", nullptr},

    // Bearer and basic credentials.
    {"basic keeps word and spacing", "sent BASIC   dXNlcjpwYXNz upstream", "sent BASIC   [REDACTED] upstream"},
    {"authorization header with bearer", "Authorization: Bearer abc.def-123~x",
     "Authorization: [REDACTED] [REDACTED]"},
    {"bearer inside json header", R"({"Authorization":"Bearer abc"})", R"({"Authorization":[REDACTED]})"},

    // User info in URLs.
    {"url user and password", "dial https://alice:s3cret@example.com/path ok",
     "dial https://[REDACTED]@example.com/path ok"},
    {"url user only", "dial https://alice@example.com/path", nullptr},

    // Secret-looking keys.
    {"query code", "GET /cb?code=abc123&state=xyz", "GET /cb?code=[REDACTED]&state=xyz"},
    {"spin and pinned are no pins", "spin=3 pinned=true", nullptr},
    {"pin with equals", "pin=1234 ok", "pin=[REDACTED] ok"},
    {"pin with colon", "pin: 1234", "pin: [REDACTED]"},
    {"suffixed and prefixed pins", "user_pin=1 manager-pin-hash=abc", "user_pin=[REDACTED] manager-pin-hash=[REDACTED]"},
    {"already redacted", "token=[REDACTED] password=[REDACTED], done", nullptr},
    {"json member loses its quotes", R"({"api_key":"k-1","name":"x"})", R"({"api_key":[REDACTED],"name":"x"})"},
    {"single-quoted key and value", "'client_secret': 'a b c'", "'client_secret': [REDACTED]"},
    {"key names that hold a secret word", "max_tokens=5 cookie_name=sid X-Api-Key: k9",
     "max_tokens=[REDACTED] cookie_name=[REDACTED] X-Api-Key: [REDACTED]"},
    {"sessions", "session=abc cv_session=def sessionid: 7 session_name=shift",
     "session=[REDACTED] cv_session=[REDACTED] sessionid: [REDACTED] session_name=shift"},
    {"one-time codes", "otp=123456 pwd=hunter2 pairing_code=ABC reset_code: 77 zip_code=12345",
     "otp=[REDACTED] pwd=[REDACTED] pairing_code=[REDACTED] reset_code: [REDACTED] zip_code=12345"},
    {"key without a value", "token= ,next password:", nullptr},
    {"value after an empty key", "token=;password=x", "token=;password=[REDACTED]"},
    {"ordinary words after a key", "insert session: database or disk is full", nullptr},
    {"error texts after keys", "save token: disk I/O error; set pin: UNIQUE constraint failed", nullptr},
    {"a word is still a value after equals or in quotes", "session=database pwd: 'hunter' token: \"abc\"",
     "session=[REDACTED] pwd: [REDACTED] token: [REDACTED]"},
    {"value stops at separators", "password=abc;next=1 secret=x}", "password=[REDACTED];next=1 secret=[REDACTED]}"},

    // Long token-like runs.
    {"uuid stays", "item 550e8400-e29b-41d4-a716-446655440000 saved", nullptr},
    {"two joined uuids stay", "550e8400-e29b-41d4-a716-446655440000-6ba7b810-9dad-11d1-80b4-00c04fd430c8", nullptr},
    {"forty letters stay", "abcdefghijabcdefghijabcdefghijabcdefghij", nullptr},
    {"letters then digits stay", "abcdefghijklmnopqrst12345678901234567890", nullptr},
    {"alternating run", "key a1b2c3d4e5f6g7h8i9j0k1l2m3n4o5p6q7 end", "key [REDACTED] end"},
    {"uuid with a token tail", "550e8400-e29b-41d4-a716-446655440000a1b2c3d4e5f6g7h8i9j0k1l2m3n4o5p6",
     "[REDACTED]"},
    {"31 alternating characters stay", "a1b2c3d4e5f6g7h8i9j0k1l2m3n4o5p", nullptr},
    {"a package digest says what it is", "checksum mismatch: expected sha256:9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08, got SHA256:9F86D081884C7D659A2FEAA0C55AD015A3BF4F1B2B0B822CD15D6C15B0F00A08",
     nullptr},
    {"a bare digest is masked like any token", "expected 9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08", "expected [REDACTED]"},
    {"the label glued to a word is no label", "xsha256:9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08", "xsha256:[REDACTED]"},
    {"a labelled run that is no digest is masked", "sha256:9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f0g1h2", "sha256:[REDACTED]"},

    // Card numbers.
    {"card without separators", "card 4111111111111111 ok", "card [REDACTED] ok"},
    {"card with blanks", "card 4111 1111 1111 1111 ok", "card [REDACTED] ok"},
    {"card with hyphens", "card 4111-1111-1111-1111", "card [REDACTED]"},
    {"mixed separators", "card 4111 1111-1111 1111", nullptr},
    {"amex and mastercard", "378282246310005 / 5555555555554444", "[REDACTED] / [REDACTED]"},
    {"first digit 1", "1111111111110002", nullptr},
    {"first digit 7", "7111111111110009", nullptr},
    {"first digit 8", "8111111111110007", nullptr},
    {"first digit 9", "9111111111110005", nullptr},
    {"first digit 0", "0111111111110004", nullptr},
    {"first digit 2", "2111111111110000", "[REDACTED]"},
    {"luhn fails", "4111111111111112", nullptr},
    {"four digits then a card", "1234 4111111111111111", "1234 [REDACTED]"},
    {"card then more groups", "4111 1111 1111 1111 2222", "[REDACTED] 2222"},
    {"twenty digits", "41111111111111111111", nullptr},
    {"luhn-valid backup stamp", "backup corvane-pos-20260314-000700.db", nullptr},
    {"luhn-valid number in no real stamp shape", "20261314-000500", "[REDACTED]"},
    {"calendar date and phone", "2026-03-14 call 447700900123", nullptr},
    {"digits glued to letters", "id4111111111111111 4111111111111111x", nullptr},

    // Rules whose masks change what another rule sees: one pass must already
    // give what a second would.
    {"card inside a run of uuid parts", "400e8400-e29b-41d4-a716-446655440-e29b-41d4-a716-446655440021 1111-061-80b4",
     "[REDACTED][REDACTED]-061-80b4"},
    {"url user info behind a masked key value",
     "https://alice:s3creYYYYYYYYYYYYYYYYYYYYYYYYYYYYYYYYYYYYY29bX-Api-Key-41d4-a716-4ps://alice:s3cret@e/path ok",
     "https://[REDACTED]@e/path ok"},
};

TEST(Redact, Table) {
  for (const Case& c : kCases) {
    std::string want = c.want ? c.want : c.in;
    std::string got = Redact(c.in);
    EXPECT_EQ(got, want) << c.name;
    EXPECT_EQ(Redact(got), got) << c.name << ": redacting twice changes nothing";
  }
}

TEST(Redact, LoggedAndRememberedLinesCarryNoSecret) {
  ResetProblemsForTest();
  auto out = std::make_shared<testsupport::LogCapture>();
  Logger log(Level::kInfo, out);
  log.Warnf("upstream refused token={} for card {}", "abc", "4111111111111111");
  const std::string want = "upstream refused token=[REDACTED] for card [REDACTED]";
  EXPECT_NE(out->text().find(want), std::string::npos) << out->text();
  ASSERT_EQ(Recent().size(), 1u);
  EXPECT_EQ(Recent()[0].Msg, want);

  auto through = std::make_shared<testsupport::LogCapture>();
  RedactingWriter(through)->Write("Authorization: Basic dXNlcjpwYXNz\n");
  EXPECT_EQ(through->text(), "Authorization: [REDACTED] [REDACTED]\n");
}

}  // namespace
}  // namespace cv::logging
