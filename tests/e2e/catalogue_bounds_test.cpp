// One bound for the catalogue's names at every entry of the real program: the
// item editor, a file import, a cloud directive and the catalogue an
// additional till takes from its main till. A name of 128 characters is
// stored; one of 129 is refused with a clear message (the main till's copy,
// which an older main till may hold, arrives cut to the bound); a 30 MiB cell
// of a file never becomes an item.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tests/e2e/support/fleet_till.h"
#include "tests/support/eventually.h"
#include "tests/support/fake_cloud.h"
#include "tests/support/files.h"

namespace cv::e2e {
namespace {

using nlohmann::json;
using testsupport::Eventually;
using testsupport::FakeCloud;
using testsupport::kHangLimit;

// A file import as the import page sends it, committed at once.
Reply ImportFile(Till& till, const std::string& csv) {
  Reply r;
  auto append = +[](char* p, size_t size, size_t n, void* out) {
    static_cast<std::string*>(out)->append(p, size * n);
    return size * n;
  };
  CURL* c = curl_easy_init();
  const std::string url = till.Base() + "/api/import";
  curl_mime* mime = curl_mime_init(c);
  curl_mimepart* part = curl_mime_addpart(mime);
  curl_mime_name(part, "file");
  curl_mime_filename(part, "items.csv");
  curl_mime_data(part, csv.data(), csv.size());
  part = curl_mime_addpart(mime);
  curl_mime_name(part, "commit");
  curl_mime_data(part, "1", CURL_ZERO_TERMINATED);
  curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, ("Origin: " + till.Base()).c_str());
  headers = curl_slist_append(headers, ("Cookie: " + till.Cookie()).c_str());
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_MIMEPOST, mime);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(std::chrono::milliseconds(kHangLimit).count()));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, append);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &r.body);
  if (curl_easy_perform(c) == CURLE_OK) curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &r.status);
  curl_slist_free_all(headers);
  curl_mime_free(mime);
  curl_easy_cleanup(c);
  return r;
}

std::string Quoted(const std::string& s) { return "'" + s + "'"; }

TEST(CatalogueBounds, EveryEntryKeepsNamesWithinOneBound) {
  testsupport::TempDir tmp("cv-e2e-bounds");
  FakeCloud cloud;
  cloud.SetLinkVersion(1);
  cloud.QueueSync(FakeCloud::SyncAnswer(R"({"directives":[]})"));
  Till main(tmp.path() + "/main"), extra(tmp.path() + "/extra");
  main.Env = {{"CV_TEST_CLOUDSYNC_TICK_MS", "200"},
              {"CV_MARKETPLACE_ENDPOINT_URL", cloud.Base()},
              {"CV_MARKETPLACE_STORE_ID", "store-1"},
              {"CV_MARKETPLACE_MERCHANT_TOKEN", "tok-1"}};
  main.Start();
  main.SetUp("Corner Shop", "Front counter", "2468");
  ASSERT_TRUE(Eventually([&] { return !cloud.Requests("POST", "/v1/stores/sync").empty(); }, kHangLimit))
      << main.Output();

  int directives = 0;
  auto stored = [&](const std::string& name) {
    return main.Value("SELECT COUNT(*) FROM items WHERE name = " + Quoted(name)) == "1";
  };
  // Each entry with a name; what it answered, "" when it stored the item.
  struct Entry {
    std::string what;
    char mark;  // the first letter of its names
    std::function<std::string(const std::string& name)> send;
  } entries[] = {
      {"the item editor", 'e',
       [&](const std::string& name) -> std::string {
         Reply r = main.Do("POST", "/api/catalog/item", Encode({{"name", name}, {"price", "150"}}));
         return r.status == 200 ? "" : std::to_string(r.status) + " " + r.body;
       }},
      {"a file import", 'i',
       [&](const std::string& name) -> std::string {
         Reply r = ImportFile(main, "name,price\n" + name + ",1.50\n");
         if (r.status != 200) return std::to_string(r.status) + " " + r.body;
         return stored(name) ? "" : r.body;
       }},
      {"a cloud directive", 'd',
       [&](const std::string& name) -> std::string {
         const std::string id = fmt::format("0b9e0c6e-2c1a-4c8e-9d51-1f0a4f3c2b{:02}", ++directives);
         json d = {{"id", "d-" + std::to_string(directives)}, {"type", "save_item"},
                   {"payload", {{"id", id}, {"create", true}, {"name", name}, {"price_minor", 150}}}};
         cloud.QueueSync(FakeCloud::SyncAnswer(json{{"directives", json::array({d})}}.dump()));
         cloud.SetLinkVersion(1 + directives);
         json result;
         EXPECT_TRUE(Eventually([&] {
           for (const auto& r : cloud.Results()) {
             if (r["directive_id"] == d["id"]) result = r;
           }
           return !result.is_null();
         }, kHangLimit)) << main.Output();
         return result.value("status", "") == "applied" ? "" : result.dump();
       }},
  };
  for (auto& e : entries) {
    SCOPED_TRACE(e.what);
    const std::string fits = e.mark + std::string(127, 'a');
    EXPECT_EQ(e.send(fits), "");
    EXPECT_TRUE(stored(fits));
    const std::string over = e.mark + std::string(128, 'b');
    std::string refused = e.send(over);
    EXPECT_NE(refused.find("128 characters"), std::string::npos) << refused;
    EXPECT_FALSE(stored(over));
  }

  // A cell of 30 MiB: no item, and the catalogue stays its size.
  Reply big = ImportFile(main, "name,price\n" + std::string(30 << 20, 'x') + ",1.50\n");
  EXPECT_NE(big.status, 0);
  EXPECT_EQ(main.Value("SELECT COUNT(*) FROM items WHERE length(name) > 128"), "0");
  EXPECT_LT(main.Do("GET", "/catalog").body.size(), 1u << 20);

  // A main till from before the bound holds a longer name: an additional
  // till takes the item with its name cut to the bound.
  ASSERT_NO_FATAL_FAILURE(joinByCode(main, extra, "Bar"));
  const std::string id = main.Value("SELECT id FROM items WHERE name = " + Quoted("e" + std::string(127, 'a')));
  ASSERT_TRUE(main.Exec("UPDATE items SET name = '" + std::string(300, 'L') + "' WHERE id = '" + id + "'"));
  ASSERT_TRUE(Eventually([&] {
    return extra.Value("SELECT name FROM items WHERE id = '" + id + "'") == std::string(128, 'L');
  }, 2 * kHangLimit)) << extra.Output();
  EXPECT_NE(extra.Output().find("kept cut to them"), std::string::npos);
}

}  // namespace
}  // namespace cv::e2e
