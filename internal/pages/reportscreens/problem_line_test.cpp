#include "internal/pages/reportscreens/problem_line.h"

#include <gtest/gtest.h>

namespace cv::pages::reportscreens {
namespace {

TEST(ReadableProblem, LogLinesReadAsPlainWords) {
  struct {
    const char* name;
    const char* raw;
    const char* shown;
  } cases[] = {
      {"a refused connection",
       "sync push: POST https://cloud.example.test:9443/api/v1/sync/push?batch=12: Failed to connect to 127.0.0.1 "
       "port 9443 after 0 ms: Couldn't connect to server",
       "sync push: POST cloud.example.test:9443: could not connect to 127.0.0.1:9443"},
      {"a name that does not resolve", "update check: GET https://updates.example.test/feed.json: Could not resolve "
       "host: updates.example.test",
       "update check: GET updates.example.test: could not find updates.example.test"},
      {"a request that ran out of time",
       "offsite backup: PUT https://user:secret@store.example.test/b/x.tar?sig=abc: Operation timed out after 30001 "
       "milliseconds with 0 bytes received",
       "offsite backup: PUT store.example.test: no answer in time"},
      {"a quoted address whose query has commas",
       "[catalog] product look-up for 5000112637922: Open Food Facts: GET "
       "\"http://127.0.0.166:9100/api/v2/product/5000112637922?fields=product_name,generic_name,brands\": Failed to "
       "connect to 127.0.0.166 port 9100 after 0 ms: Couldn't connect to server",
       "[catalog] product look-up for 5000112637922: Open Food Facts: GET 127.0.0.166:9100: could not connect to "
       "127.0.0.166:9100"},
      {"an address that ends a sentence", "see https://help.example.test/printers.", "see help.example.test."},
      {"a stack trace after the line", "eod scheduler: tick failed: boom\n\t#0 main\n\t#1 start",
       "eod scheduler: tick failed: boom"},
      {"record ids", "sale f6f12964-f58e-4a1b-9c3d-0123456789ab: fiscal signing failed",
       "sale f6f12964…: fiscal signing failed"},
      {"blanks", "  disk   low:  2 GB left  ", "disk low: 2 GB left"},
      {"a line that needs nothing", "daily backup failed: disk full", "daily backup failed: disk full"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(readableProblem(c.raw), c.shown);
  }
}

}  // namespace
}  // namespace cv::pages::reportscreens
