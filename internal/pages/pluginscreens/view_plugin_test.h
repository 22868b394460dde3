#pragma once
// Test support: the C source of a plug-in that answers view documents
// (compiled at test time with wasm::testing::WasiC), for the plug-in page
// tests on the real server and in a real browser.

namespace cv::pages::testing {

// Answers by what the ask carries: the view "chat" a conversation that
// answers a question and says whether the greeting came back in its history; the view "report" with a table, a form
// with a money field and markup in a text; "save" with 1250 minor units
// redirects, 77.00 or the action "elsewhere" a redirect off its own routes,
// anything else a document naming what arrived; "slow" never answers in time; "broken" answers a document the till refuses;
// the views "job" and "jobchat" answer every action with the job "acme.job.run", which reports progress (140% with its own key, then
// a key of the till's), holds two minutes for the action "hold", answers a job again for "again", else a document;
// the view "upload" answers an action with its "invalid" and "upload_handles" as text, quotes made apostrophes.
inline constexpr const char* kViewPlugin = R"(
#include <stdio.h>
#include <string.h>
#include <time.h>

static char in[1 << 16];
__attribute__((import_module("cv"), import_name("job_progress"))) int job_progress(int percent, const char *msg, int len);

int main(void) {
  size_t n = fread(in, 1, sizeof in - 1, stdin);
  in[n] = 0;
  if (strstr(in, "\"view\":\"slow\"")) {
    struct timespec t = {30, 0};
    nanosleep(&t, 0);
  }
  if (strstr(in, "\"type\":\"acme.job.run\"")) {
    if (strstr(in, "\"action\":\"again\"")) { puts("{\"job\":{\"event\":\"acme.job.run\"}}"); return 0; }
    int taken = job_progress(140, "acme.job.step", 13);
    int foreign = job_progress(50, "sale.completed", 14);
    if (strstr(in, "\"action\":\"hold\"")) {
      struct timespec t = {120, 0};
      nanosleep(&t, 0);
    }
    printf("{\"document\":{\"version\":1,\"components\":[{\"type\":\"text\",\"text\":{\"literal\":"
           "\"job done: progress %d, foreign key %d, %s\"}}]}}", taken, foreign, strstr(in, "\"job_id\":\"") ? "job id" : "no id");
    return 0;
  }
  if (strstr(in, "\"view\":\"upload\"") && strstr(in, "ui.action.ask")) {
    static char seen[4096];
    const char *u = strstr(in, "\"invalid\":");
    int i = 0;
    for (; u && *u && i < 4000 && strncmp(u, ",\"locale\"", 10) != 0; ++u) seen[i++] = *u == '"' ? '\'' : *u;
    seen[i] = 0;
    printf("{\"document\":{\"version\":1,\"components\":[{\"type\":\"text\",\"text\":{\"literal\":\"%s\"}}]}}", seen);
    return 0;
  }
  if ((strstr(in, "\"view\":\"job\"") || strstr(in, "\"view\":\"jobchat\"")) && strstr(in, "ui.action.ask")) {
    puts("{\"job\":{\"event\":\"acme.job.run\"}}");
    return 0;
  }
  if (strstr(in, "\"view\":\"broken\"")) {
    puts("{\"document\":{\"version\":1,\"components\":[{\"type\":\"iframe\"}]}}");
    return 0;
  }
  if (strstr(in, "\"view\":\"chat\"")) {
    const char *hello = "{\"role\":\"assistant\",\"text\":{\"literal\":\"Hello! Ask me about stock.\"}}";
    const char *q = strstr(in, "\"question\":\"");
    if (!strstr(in, "ui.action.ask") || !q) {
      printf("{\"document\":{\"version\":1,\"components\":[{\"type\":\"chat\",\"action\":\"ask\",\"turns\":[%s]}]}}", hello);
      return 0;
    }
    char question[256];
    int i = 0;
    for (q += 12; *q && *q != '"' && i < 255; ++q) question[i++] = *q;
    question[i] = 0;
    const char *kept = strstr(in, "\"turns\":[{\"role\":\"assistant\",\"text\":\"Hello! Ask me about stock.\"}]")
                           ? "history kept" : "history lost";
    printf("{\"document\":{\"version\":1,\"components\":[{\"type\":\"chat\",\"action\":\"ask\",\"turns\":[%s,"
           "{\"role\":\"user\",\"text\":{\"literal\":\"%s\"}},"
           "{\"role\":\"assistant\",\"text\":{\"literal\":\"You asked: %s (%s)\"},\"tools\":[{\"literal\":\"stock_lookup\"}]}]}]}}",
           hello, question, question, kept);
    return 0;
  }
  if (strstr(in, "ui.action.ask")) {
    if (strstr(in, "\"minor\":1250")) { puts("{\"redirect\":\"/plugin/acme/done\"}"); return 0; }
    if (strstr(in, "\"action\":\"elsewhere\"") || strstr(in, "\"minor\":7700")) { puts("{\"redirect\":\"https://evil.example/\"}"); return 0; }
    const char *inv = strstr(in, "\"invalid\":[\"price\"]") ? "price invalid" : "no amount";
    const char *op = strstr(in, "\"operator\":{\"user_id\"") ? " with operator" : "";
    printf("{\"document\":{\"version\":1,\"components\":[{\"type\":\"notice\",\"level\":\"warn\","
           "\"text\":{\"literal\":\"%s%s\"}}]}}", inv, op);
    return 0;
  }
  puts("{\"document\":{\"version\":1,\"title\":{\"literal\":\"Stock report\"},\"components\":["
       "{\"type\":\"text\",\"text\":{\"literal\":\"<script>alert(1)</script>\"}},"
       "{\"type\":\"table\",\"columns\":[{\"label\":{\"literal\":\"Item\"},\"kind\":\"text\"},"
       "{\"label\":{\"literal\":\"Value\"},\"kind\":\"money\"}],"
       "\"rows\":[[\"Cola\",{\"minor\":1250,\"currency\":\"EUR\"}]],\"paging\":{\"page\":1,\"has_next\":true}},"
       "{\"type\":\"form\",\"action\":\"save\",\"submit\":{\"literal\":\"Save\"},\"fields\":["
       "{\"name\":\"price\",\"label\":{\"literal\":\"Price\"},\"kind\":\"money\",\"value\":500}]}]}}");
  return 0;
}
)";

}  // namespace cv::pages::testing
