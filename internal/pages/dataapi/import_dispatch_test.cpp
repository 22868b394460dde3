/*
 * Drives POST /api/data/import over HTTP with a real plug-in module and checks answers, audit rows
 * and leftover files. One small WebAssembly importer is compiled for the suite and installed under
 * different entry keys; the key in the ask selects how it behaves, and by default it sends the
 * ask's payload back as a row so that a test can see what it was told. The catalog sync is
 * replaced by a stub that records rows and options and returns what the test set. Uploads are
 * staged in a folder of the fixture, so a test can count what is left behind.
 */
#include "internal/pages/dataapi/import_dispatch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>

#include <nlohmann/json.hpp>

#include "internal/eventbus/bus.h"
#include "internal/pages/dataapi/data_api.h"
#include "internal/pages/import_plugins_test.h"
#include "internal/pages/pluginimport/rows_import.h"
#include "internal/paths/paths.h"
#include "internal/plugins/import_files.h"
#include "internal/stagedupload/stagedupload.h"
#include "internal/wasmrt/runtime.h"
#include "platform/wasm/wasm_testing.h"
#include "tests/support/eventually.h"

namespace cv::pages::dataapi {
namespace {

using pluginimport::kRowsImportFileLimit;
using pluginimport::rowSyncOptions;
using pluginimport::rowSyncResult;
using pluginimport::SetCatalogRowSyncForTest;

namespace fs = std::filesystem;
using Json = nlohmann::json;

// An import plug-in whose answer follows the entry key it is asked for. By
// default it reads the handed-over file to its end, tries a setting (refused
// while it parses a file, not found otherwise), submits one row holding the
// ask's payload, and reports what it saw in its counts.
const char* kImporter = R"(
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define CV(name) __attribute__((import_module("cv"), import_name(#name)))
CV(import_file_read) int import_file_read(int, char*, int);
CV(import_file_size) long long import_file_size(int);
CV(import_rows_submit) int import_rows_submit(const char*, int);
CV(settings_get) int settings_get(const char*, int, char*, int);

static char in[1 << 16];
static char body[1 << 17];
static char chunk[1 << 18];

static int has(const char *key) {
  char want[128];
  snprintf(want, sizeof want, "\"entry_key\":\"%s\"", key);
  return strstr(in, want) != 0;
}

static int submit(const char *s) { return import_rows_submit(s, (int)strlen(s)); }

int main(void) {
  size_t n = fread(in, 1, sizeof in - 1, stdin);
  in[n] = 0;
  if (has("silent")) return 0;
  if (has("garbage")) { puts("not json"); return 0; }
  if (has("declines")) { puts("{\"ok\":false}"); return 0; }
  if (has("locked")) { puts("{\"ok\":false,\"error\":\"account locked\"}"); return 0; }
  if (has("traps")) abort();
  if (has("bare")) { puts("{\"ok\":true,\"counts\":{}}"); return 0; }
  if (has("flood")) {
    strcpy(body, "{\"entity\":\"items\",\"rows\":[{}");
    for (int i = 1; i < 501; ++i) strcat(body, ",{}");
    strcat(body, "]}");
    submit("{\"entity\":\"items\",\"rows\":[{\"name\":\"early\"}]}");
    submit(body);
    puts("{\"ok\":true}");
    return 0;
  }
  long long total = 0, size = -9;
  const char *fh = strstr(in, "\"file_handle\":");
  if (fh) {
    int h = atoi(fh + 14);
    size = import_file_size(h);
    for (;;) {
      int got = import_file_read(h, chunk, sizeof chunk);
      if (got <= 0) break;
      total += got;
    }
  }
  char val[16];
  int setting = settings_get("k", 1, val, sizeof val);
  int stock = submit("{\"entity\":\"stock\",\"rows\":[{}]}");
  const char *p = strstr(in, "\"payload\":");
  char *end = strrchr(in, '}');
  int rows = -99;
  if (p && end) {
    *end = 0;
    snprintf(body, sizeof body, "{\"entity\":\"items\",\"rows\":[%s]}", p + 10);
    rows = submit(body);
  }
  printf("{\"ok\":true,\"message\":\"read %lld bytes\",\"counts\":{\"bytes\":%lld,\"size\":%lld,"
         "\"setting\":%d,\"stock\":%d,\"rows\":%d}}", total, total, size, setting, stock, rows);
  return 0;
}
)";

class ImportDispatchTest : public testing::ImportPluginTest {
 protected:
  static void SetUpTestSuite() {
    std::string err;
    // Compiled once because the module is the same for all tests; Install reuses these bytes for
    // each plug-in id.
    module_ = new std::string(wasm::testing::WasiC(kImporter, &err));
    ASSERT_EQ(err, "");
  }
  void SetUp() override {
    ImportPluginTest::SetUp();
    // A folder of the fixture's own, so StagedFiles sees the uploads of this test and no others.
    stage_dir_ = fs::path(fx_->dir()) / "tmp";
    fs::create_directories(stage_dir_);
    saved_temp_ = stagedupload::TempDir;
    // TempDir is a global function object, so the earlier one is saved above and put back in
    // TearDown. The path is captured as a copied string, independent of stage_dir_.
    stagedupload::TempDir = [d = stage_dir_.string()] { return d; };
    // Replaces the catalog write, so a commit changes no items and tests judge it by the rows and
    // options that arrive here.
    SetCatalogRowSyncForTest([this](const Context&, db::DB&, const std::vector<std::string>& rows,
                             const rowSyncOptions& opts) -> std::pair<rowSyncResult, std::optional<Error>> {
      if (opts.Commit && hold_commits_) {
        // A promise can be set only once and its future taken only once, so just one commit per
        // test may pass through here. The test clears hold_commits_ before it sends another.
        commit_started_.set_value();
        release_commit_.get_future().wait();
      }
      // Locked only after the wait, so that other runs can pass through the stub while one commit
      // is held.
      std::lock_guard lk(sync_mu_);
      synced_rows_ = rows;
      synced_opts_ = opts;
      ++syncs_;
      rowSyncResult res = sync_result_;
      // Unless a test set a result or an error, each row counts as new: the importer's usual
      // single row gives New = 1, a run without rows gives 0. With an error set New stays as
      // given, so a failure after 0 applied rows can be tested.
      if (res.New == 0 && res.Updated == 0 && !sync_error_) res.New = static_cast<int64_t>(rows.size());
      return {res, sync_error_};
    });
    registerDataAPI(router_, deps_, plugins_, sale_services_);
    Serve();
  }
  void TearDown() override {
    // The stub holds this fixture's address, so it is taken out before the fixture goes away.
    SetCatalogRowSyncForTest({});
    stagedupload::TempDir = saved_temp_;
    ImportPluginTest::TearDown();
  }
  // The default grants leave out stock:write, so an entry that declares stock gets items only
  // unless a test grants more.
  void Install(const std::string& id, const std::vector<EntrySpec>& entries,
               const std::vector<std::string>& grants = {"events:receive", "items:write"}) {
    ImportPluginTest::Install(*module_, id, entries, grants);
  }

  // A multipart post: fields first, then the files (name, file name, bytes).
  struct FilePart {
    // An empty filename leaves the parameter out of the part's header, and the handler then does
    // not take the part for an upload even when the field is "file".
    std::string field = "file", filename, content;
  };
  http::testing::CurlResult PostMultipart(const std::string& token,
                                          const std::vector<std::pair<std::string, std::string>>& fields,
                                          const std::vector<FilePart>& files) {
    // The boundary is fixed, so no test content may contain a line that starts with two dashes and
    // this text.
    const std::string b = "cvboundary7d1f";
    std::string body;
    for (const auto& [k, v] : fields) {
      body += "--" + b + "\r\nContent-Disposition: form-data; name=\"" + k + "\"\r\n\r\n" + v + "\r\n";
    }
    for (const auto& f : files) {
      body += "--" + b + "\r\nContent-Disposition: form-data; name=\"" + f.field + "\"";
      if (!f.filename.empty()) body += "; filename=\"" + f.filename + "\"";
      body += "\r\nContent-Type: application/octet-stream\r\n\r\n" + f.content + "\r\n";
    }
    body += "--" + b + "--\r\n";
    return client_.Do("POST", URL("/api/data/import"), body,
                      {Cookie(token), "Content-Type: multipart/form-data; boundary=" + b});
  }
  http::testing::CurlResult PostFields(const std::vector<std::pair<std::string, std::string>>& fields,
                                       const std::string& token = "") {
    // An empty token means the manager, so only the test of refused accounts has to name one.
    return PostForm("/api/data/import", token.empty() ? manager_token_ : token, fields);
  }

  // Parsing does not throw: a body that is not JSON gives a discarded value, for which ErrorText
  // falls back to the raw text.
  static Json Body(const http::testing::CurlResult& res) { return Json::parse(res.body, nullptr, false); }
  static std::string ErrorText(const http::testing::CurlResult& res) {
    auto j = Body(res);
    // The angle brackets keep a success or a non-JSON body from matching an expected error, and
    // show that body in the failure output.
    return j.is_object() && j["error"].is_string() ? j["error"].get<std::string>() : "<" + res.body + ">";
  }
  // The staged uploads still on disk.
  int StagedFiles() {
    int n = 0;
    for (const auto& e : fs::directory_iterator(stage_dir_)) {
      // Only names that stagedupload recognises as its own are counted.
      if (stagedupload::Owns(e.path().filename().string())) ++n;
    }
    return n;
  }
  // The ask's payload, as the plug-in sent it back in its one row.
  nlohmann::ordered_json AskedPayload() {
    std::lock_guard lk(sync_mu_);
    for (const auto& row : synced_rows_) {
      // Rows that are not JSON objects or lack entry_key are passed over, and null comes back if
      // none is left. ordered_json keeps the keys in the order the plug-in received them, so tests
      // can compare that too.
      auto j = nlohmann::ordered_json::parse(row, nullptr, false);
      if (j.is_object() && j.contains("entry_key")) return j;
    }
    return nullptr;
  }

  // The three descriptions lead to the three branches of handleImport: a row import without a
  // file, a row import from a file, and, with no source given, the relay.
  static constexpr const char* kAPI = R"({"source":"api","entities":["items","stock"]})";
  static constexpr const char* kFileRows = R"({"source":"file","entities":["items"],"file_formats":["csv"]})";
  static constexpr const char* kNoSource = R"({"entities":["items","stock"],"file_formats":["bin"]})";

  static std::string* module_;
  fs::path stage_dir_;
  std::function<std::string()> saved_temp_;
  // Taken by the stub, which runs while a request is being served, and by AskedPayload. Tests read
  // syncs_ and synced_opts_ directly, but only once the request has been answered.
  std::mutex sync_mu_;
  std::vector<std::string> synced_rows_;
  rowSyncOptions synced_opts_;
  // Counts the runs that reached the stub; 0 after a request shows that nothing was applied.
  int syncs_ = 0;
  rowSyncResult sync_result_;
  std::optional<Error> sync_error_;
  // When set, a commit's sync waits for release_commit_ once it has begun.
  std::atomic<bool> hold_commits_{false};
  // The stub announces through the first promise that it has begun, and the test lets it go on
  // through the second.
  std::promise<void> commit_started_, release_commit_;
};

std::string* ImportDispatchTest::module_ = nullptr;

TEST_F(ImportDispatchTest, RefusalsBeforeAnyPlugInIsAsked) {
  // Two plug-ins with four entries in all, so a request without a key is ambiguous and each kind
  // of source can be picked by key. With the default grants, stock is declared but not granted.
  Install("acme", {{"shop", kAPI, 1}, {"sheet", kFileRows, 2}, {"blob", kNoSource, 3}});
  Install("beta", {{"other", kAPI, 4}});
  using Fields = std::vector<std::pair<std::string, std::string>>;
  // The cases fail at different stages: reading the body (two files), choosing the entry, checking
  // for a file, narrowing the entities, and last the mode, which is judged only inside the row
  // import.
  struct Case {
    const char* name;
    Fields fields;
    std::vector<FilePart> files;  // sent as multipart when not empty
    int status;
    std::string error;
  } cases[] = {
      {"no entry key with several entries", {{"mode", "preview"}}, {}, 400,
       "multiple import entries installed — specify entry_key"},
      {"an unknown key", {{"entry_key", "nope"}}, {}, 404, "no installed import entry with that key"},
      {"an API-source entry with a file", {{"entry_key", "shop"}, {"mode", "preview"}}, {{.filename = "a.csv", .content = "x"}},
       400, "this import entry reads from another system and takes no file"},
      {"a file-rows entry without a file", {{"entry_key", "sheet"}, {"mode", "preview"}}, {}, 400, "file required"},
      {"an entry without a source without a file", {{"entry_key", "blob"}}, {}, 400, "file required"},
      {"a file part without a file name is no file", {{"entry_key", "sheet"}, {"mode", "preview"}},
       {{.filename = "", .content = "x"}}, 400, "file required"},
      {"two files", {{"entry_key", "sheet"}}, {{.filename = "a.csv", .content = "1"}, {.filename = "b.csv", .content = "2"}},
       400, "invalid upload"},
      {"an entity the entry does not declare", {{"entry_key", "shop"}, {"mode", "preview"}, {"entities", "customers"}},
       {}, 400,
       "no importable entities — none of the requested entities are both declared by the import entry and granted "
       "the matching :write permission"},
      {"an entity declared but not granted", {{"entry_key", "shop"}, {"mode", "preview"}, {"entities", "stock"}}, {}, 400,
       "no importable entities — none of the requested entities are both declared by the import entry and granted "
       "the matching :write permission"},
      {"a mode in capitals", {{"entry_key", "shop"}, {"mode", "Commit"}}, {}, 400, "mode must be preview or commit"},
      {"no mode", {{"entry_key", "shop"}}, {}, 400, "mode must be preview or commit"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A case with files goes out as multipart and the others as a form, so both ways of reading
    // the request are covered.
    auto res = c.files.empty() ? PostFields(c.fields) : PostMultipart(manager_token_, c.fields, c.files);
    EXPECT_EQ(res.status, c.status) << res.body;
    EXPECT_EQ(ErrorText(res), c.error);
    EXPECT_EQ(res.Header("Content-Type"), "application/json");
    EXPECT_EQ(Body(res)["data"], nullptr);
    // This holds for cases that did stage a file too: a second file part drops the first, and the
    // API entry that takes no file leaves the deletion to stagedGuard.
    EXPECT_EQ(StagedFiles(), 0);
  }
  EXPECT_EQ(syncs_, 0);
  // The refused grant was audited for the plug-in.
  EXPECT_GE(Count("SELECT COUNT(*) FROM audit_log WHERE action = 'permission_denied' AND entity_id = 'acme' "
                  "AND data_json LIKE '%stock:write%'"),
            1);
}

TEST_F(ImportDispatchTest, WhoMayImportAndWhatIsInstalled) {
  auto cashier = PostFields({{"entry_key", "shop"}, {"mode", "preview"}}, cashier_token_);
  EXPECT_EQ(cashier.status, 403);
  // Compared as raw text, which pins the key order, the null data and the closing newline.
  EXPECT_EQ(cashier.body, "{\"data\":null,\"error\":\"manager only\"}\n");
  // Refused before the body is read: a cashier's upload stages nothing.
  auto upload = PostMultipart(cashier_token_, {{"entry_key", "sheet"}}, {{.filename = "a.csv", .content = "x"}});
  EXPECT_EQ(upload.status, 403);
  EXPECT_EQ(StagedFiles(), 0);

  auto none = PostFields({{"entry_key", "shop"}, {"mode", "preview"}});
  EXPECT_EQ(none.status, 400);
  EXPECT_EQ(ErrorText(none), "no import plugin installed");
  // Here the file is read and staged before the missing plug-in is noticed, so the count below
  // checks the guard's deletion.
  auto none_with_file = PostMultipart(manager_token_, {}, {{.filename = "a.csv", .content = "x"}});
  EXPECT_EQ(ErrorText(none_with_file), "no import plugin installed");
  EXPECT_EQ(StagedFiles(), 0);

  // An inactive entry or plug-in is not installed.
  Install("acme", {{"shop", kAPI}});
  // The row stays in the table and only its flag changes, so the listing of entries has to look at
  // the flag.
  Exec("UPDATE plugin_entries SET is_active = 0");
  EXPECT_EQ(ErrorText(PostFields({{"entry_key", "shop"}, {"mode", "preview"}})), "no import plugin installed");
}

TEST_F(ImportDispatchTest, UnreadableBodiesAreInvalidUploads) {
  Install("acme", {{"sheet", kFileRows}});
  // Each body fails at its own point. The form has 23 bytes before the 1048576 of the key, 1048599
  // in all and over the cap. A body without a boundary or without a type goes to the multipart
  // reader and is refused there. The last one already has a file staged when its stream ends
  // early.
  struct Case {
    const char* name;
    std::string content_type, body;
  } cases[] = {
      {"a form over 1 MiB", "application/x-www-form-urlencoded",
       "mode=preview&entry_key=" + std::string(kImportFormValueLimit, 'k')},
      {"multipart without a boundary", "multipart/form-data", "--x\r\n\r\n"},
      {"no media type at all", "", "entry_key=sheet"},
      {"a multipart body cut short", "multipart/form-data; boundary=zz",
       "--zz\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.csv\"\r\n\r\nhalf a fi"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> headers = {Cookie(manager_token_)};
    // An empty header line tells curl to send none.
    headers.push_back(c.content_type.empty() ? "Content-Type:" : "Content-Type: " + c.content_type);
    auto res = client_.Do("POST", URL("/api/data/import"), c.body, headers);
    EXPECT_EQ(res.status, 400) << res.body.substr(0, 200);
    EXPECT_EQ(ErrorText(res), "invalid upload");
    EXPECT_EQ(StagedFiles(), 0);
  }
}

TEST_F(ImportDispatchTest, AnAPISourcePreviewRunsWithoutAFile) {
  // stock:write is added so that both declared entities are granted.
  Install("acme", {{"shop", kAPI}}, {"events:receive", "items:write", "stock:write"});
  // Spaces around the values and a repeated entity are accepted: the ask checked below carries
  // shop, preview and the list items, stock.
  auto res = PostFields({{"entry_key", "  shop "}, {"mode", " preview "}, {"entities", " items , items,stock "}});
  ASSERT_EQ(res.status, 200) << res.body;
  auto body = Body(res);
  EXPECT_EQ(body["error"], nullptr);
  // An API ask has no file_handle, so the importer's total stays 0 and its size stays at the
  // starting value of -9.
  EXPECT_EQ(body["data"]["message"], "read 0 bytes");
  EXPECT_EQ(body["data"]["mode"], "preview");
  // The importer submits two batches: the stock one is turned away, and the items one holds a
  // single row, which the stub counts as new.
  EXPECT_EQ(body["data"]["counts"], Json({{"new", 1}, {"updated", 0}, {"unchanged", 0}, {"issues", 0}}));
  EXPECT_EQ(body["data"]["samples"], Json::array());
  // Outside a file run the plug-in keeps its grants (the setting is merely
  // missing); rows of another entity are turned away without stopping it.
  EXPECT_EQ(body["data"]["plugin_counts"]["setting"], -1);
  EXPECT_EQ(body["data"]["plugin_counts"]["stock"], -2);
  EXPECT_EQ(body["data"]["plugin_counts"]["rows"], 1);
  EXPECT_EQ(body["data"]["plugin_counts"]["size"], -9);

  nlohmann::ordered_json want = {
      {"entry_key", "shop"}, {"entities", {"items", "stock"}}, {"mode", "preview"}, {"source", "api"}, {"locale", "en"}};
  EXPECT_EQ(AskedPayload().dump(), want.dump());  // keys in their order
  // Source is the plug-in id and the entry key joined by #, so that two entries of one plug-in
  // differ; LegacySource is the id alone.
  EXPECT_EQ(synced_opts_.Source, "acme#shop");
  EXPECT_EQ(synced_opts_.LegacySource, "acme");
  EXPECT_FALSE(synced_opts_.Commit);
  // Stock is among the granted entities, so the run syncs it and carries a location for it; the
  // file commit in a later test has neither.
  EXPECT_TRUE(synced_opts_.SyncStock);
  EXPECT_FALSE(synced_opts_.StockLocationID.empty());
  EXPECT_EQ(synced_opts_.ActorID, manager_);
  // A preview writes no audit row.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM audit_log WHERE action = 'import_sync'"), 0);
}

TEST_F(ImportDispatchTest, EntitiesSentFollowTheGrants) {
  Install("acme", {{"shop", kAPI}}, {"events:receive", "items:write", "stock:write"});
  // An empty request stands for everything declared and granted. The list goes out in the order of
  // the entry's declaration, so "stock,items" is sent as items, stock. Stock alone is granted and
  // passes handleImport, but the row import refuses it with its own wording.
  struct Case {
    std::string requested;
    Json sent;  // null: refused
  } cases[] = {
      {"", {"items", "stock"}},
      {"stock,items", {"items", "stock"}},
      {"items", {"items"}},
      {"stock", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.requested);
    // Cleared so that AskedPayload cannot find the payload of the case before.
    synced_rows_.clear();
    auto res = PostFields({{"entry_key", "shop"}, {"mode", "preview"}, {"entities", c.requested}});
    if (c.sent.is_null()) {
      EXPECT_EQ(res.status, 400);
      EXPECT_EQ(ErrorText(res),
                "no importable entities — an API-source import applies items, and the entry must declare items and "
                "hold items:write");
      continue;
    }
    ASSERT_EQ(res.status, 200) << res.body;
    EXPECT_EQ(Json::parse(AskedPayload()["entities"].dump()), c.sent);
  }
}

TEST_F(ImportDispatchTest, AFileRowsCommitReadsOnlyItsFileAndIsAudited) {
  Install("acme", {{"sheet", kFileRows}});
  // The importer asks for at most 262144 bytes a call, so 300000 take at least two calls and a
  // total that stops after the first would show.
  std::string content(300000, 'r');  // more than one read
  auto res = PostMultipart(manager_token_, {{"entry_key", "sheet"}, {"mode", "commit"}},
                           {{.filename = "stock list.csv", .content = content}});
  ASSERT_EQ(res.status, 200) << res.body;
  auto body = Body(res);
  EXPECT_EQ(body["data"]["mode"], "commit");
  EXPECT_EQ(body["data"]["plugin_counts"]["bytes"], 300000);
  EXPECT_EQ(body["data"]["plugin_counts"]["size"], 300000);
  // While it parses the file, the plug-in reaches nothing else.
  EXPECT_EQ(body["data"]["plugin_counts"]["setting"], -2);

  auto payload = AskedPayload();
  EXPECT_EQ(payload["source"], "file");
  EXPECT_EQ(payload["file_name"], "stock list.csv");
  EXPECT_EQ(payload["file_size"], 300000);
  EXPECT_TRUE(payload["file_handle"].is_number_integer());
  std::vector<std::string> keys;
  // Collected one by one because comparing values by key would not notice a changed order.
  for (const auto& [k, v] : payload.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"entry_key", "entities", "file_handle", "file_name", "file_size", "mode",
                                            "source", "locale"}));
  EXPECT_TRUE(synced_opts_.Commit);
  // The entry declares only items, so no stock is synced and no location is chosen.
  EXPECT_FALSE(synced_opts_.SyncStock);
  EXPECT_EQ(synced_opts_.StockLocationID, "");

  // Handed back: the staged file is gone and the plug-in holds no handle.
  EXPECT_EQ(StagedFiles(), 0);
  EXPECT_EQ(plugins::OpenImportFiles("acme"), 0);
  auto rows = AuditRows("import_sync");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].ActorID, manager_);
  EXPECT_EQ(rows[0].EntityType, "catalog");
  auto details = Json::parse(rows[0].DataJSON);
  EXPECT_EQ(details["source"], "acme#sheet");
  EXPECT_EQ(details["kind"], "file");
  // Counts submitted rows that were taken: the payload row, but not the stock row that was turned
  // away.
  EXPECT_EQ(details["rows"], 1);
  EXPECT_EQ(details["partial"], false);
  // SHA-256 of 300000 times "r".
  EXPECT_EQ(details["file_sha256"].get<std::string>().size(), 64u);
}

TEST_F(ImportDispatchTest, TheFileLimitOfAnImportPlugIn) {
  Install("acme", {{"sheet", kFileRows}});
  // A row import takes at most 33554432 bytes, far below the 1073741824 the upload reader accepts,
  // so the larger file is staged whole and refused only afterwards. The two sizes stand on either
  // side of that border.
  struct Case {
    int64_t size;
    int status;
  } cases[] = {{kRowsImportFileLimit, 200}, {kRowsImportFileLimit + 1, 400}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    auto res = PostMultipart(manager_token_, {{"entry_key", "sheet"}, {"mode", "preview"}},
                             {{.filename = "big.csv", .content = std::string(static_cast<size_t>(c.size), 'b')}});
    EXPECT_EQ(res.status, c.status) << res.body.substr(0, 300);
    if (c.status == 200) {
      EXPECT_EQ(Body(res)["data"]["plugin_counts"]["bytes"], c.size);
    } else {
      EXPECT_EQ(ErrorText(res), "the file is larger than the 33554432 bytes an import plugin reads");
    }
    EXPECT_EQ(StagedFiles(), 0);
  }
}

TEST_F(ImportDispatchTest, WhatThePlugInAnswersDecidesTheOutcome) {
  // The importer looks for each of these keys in the ask and behaves accordingly; the entries are
  // otherwise described alike.
  Install("acme", {{"silent", kAPI, 1}, {"garbage", kAPI, 2}, {"declines", kAPI, 3}, {"locked", kAPI, 4},
                   {"flood", kAPI, 5}, {"traps", kAPI, 6}, {"bare", kAPI, 7}});
  // flood submits one valid row and then a batch of 501, made of one row plus 500 more, which is
  // one over the 500 allowed per call. traps aborts the module, and the client sees only the
  // general server text. bare succeeds without submitting a row.
  struct Case {
    std::string key;
    int status;
    std::string error;  // "" for success
  } cases[] = {
      {"silent", 400, "import plugin did not respond"},
      {"garbage", 500, "import plugin returned an invalid response"},
      {"declines", 400, "import plugin declined without a reason"},
      {"locked", 400, "account locked"},
      {"flood", 400, "import plugin submitted more rows than an import run allows (500 rows per call)"},
      {"traps", 500, "Something went wrong. Please try again."},
      {"bare", 200, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    // Reset because all cases run in one fixture and each is judged by its own count.
    syncs_ = 0;
    auto res = PostFields({{"entry_key", c.key}, {"mode", "commit"}});
    EXPECT_EQ(res.status, c.status) << res.body;
    if (c.error.empty()) {
      EXPECT_EQ(Body(res)["data"]["message"], "import plugin accepted the request");
      // bare reports an empty counts object, which the answer leaves out.
      EXPECT_FALSE(Body(res)["data"].contains("plugin_counts"));
      // A commit without rows still reaches the sync.
      EXPECT_EQ(syncs_, 1);
    } else {
      EXPECT_EQ(ErrorText(res), c.error);
      EXPECT_EQ(syncs_, 0);  // nothing applied, not even the rows accepted before the limit
    }
  }
  // Only the commit that reached the sync is audited.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM audit_log WHERE action = 'import_sync'"), 1);
}

TEST_F(ImportDispatchTest, AnEntryWithoutASourceGetsTheFileAndIsRelayed) {
  // stock:write is granted because the first post asks for stock alone, which the relay accepts
  // although an API row import does not.
  Install("acme", {{"blob", kNoSource, 1}, {"bare", kNoSource, 2}, {"locked", kNoSource, 3}},
          {"events:receive", "items:write", "stock:write"});
  // The path in the file name is only text for the plug-in; the staged file gets its name without
  // it.
  auto res = PostMultipart(manager_token_, {{"entry_key", "blob"}, {"entities", "stock"}},
                           {{.filename = "../../etc/dump.bin", .content = "0123456789"}});
  ASSERT_EQ(res.status, 200) << res.body;
  auto data = Body(res)["data"];
  EXPECT_EQ(data["message"], "read 10 bytes");
  EXPECT_EQ(data["counts"]["bytes"], 10);
  // No sink: the plug-in's rows go nowhere, and the till applies nothing.
  EXPECT_EQ(data["counts"]["rows"], -2);
  // The value is -1 as in an API run: reading a relayed file leaves the plug-in its other access,
  // whereas a row import from a file gives -2.
  EXPECT_EQ(data["counts"]["setting"], -1);
  EXPECT_EQ(syncs_, 0);
  EXPECT_EQ(StagedFiles(), 0);
  EXPECT_EQ(plugins::OpenImportFiles("acme"), 0);

  auto bare = PostMultipart(manager_token_, {{"entry_key", "bare"}}, {{.filename = "a.bin", .content = "x"}});
  ASSERT_EQ(bare.status, 200) << bare.body;
  EXPECT_EQ(bare.body, "{\"data\":{\"message\":\"import plugin accepted the request\"},\"error\":null}\n");
  auto locked = PostMultipart(manager_token_, {{"entry_key", "locked"}}, {{.filename = "a.bin", .content = "x"}});
  EXPECT_EQ(locked.status, 400);
  EXPECT_EQ(ErrorText(locked), "account locked");
  EXPECT_EQ(StagedFiles(), 0);
  // A relay is audited under import_dispatch, so it leaves no import_sync row.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM audit_log WHERE action = 'import_sync'"), 0);
  // Each dispatch leaves who handed which file to which entry, and how it went.
  std::vector<std::string> dispatched;
  for (const auto& row : AuditRows("import_dispatch")) {
    EXPECT_EQ(row.ActorID, manager_);
    EXPECT_EQ(row.EntityType, "catalog");
    EXPECT_EQ(row.EntityID, "-");
    auto d = Json::parse(row.DataJSON);
    // Eight hex digits are enough to tell the two contents apart. Both posts of "x" share 2d711642
    // and differ in entry and outcome.
    dispatched.push_back(fmt::format("{} {} {} {}", d["plugin"].get<std::string>(), d["entry_key"].get<std::string>(),
                                     d["file_sha256"].get<std::string>().substr(0, 8), d["outcome"].get<std::string>()));
  }
  // Sorted so that the comparison does not depend on the order in which the rows come back.
  std::sort(dispatched.begin(), dispatched.end());
  // SHA-256 of "0123456789" and of "x".
  EXPECT_EQ(dispatched, (std::vector<std::string>{"acme bare 2d711642 accepted", "acme blob 84d89877 accepted",
                                                  "acme locked 2d711642 declined"}));
}

TEST_F(ImportDispatchTest, ACrossSitePostIsRefusedBeforeThePlugInIsAsked) {
  Install("acme", {{"shop", kAPI}});
  // The cookie is the manager's and the fields are valid; only the two headers mark the request as
  // coming from another site.
  auto res = PostForm("/api/data/import", manager_token_, {{"entry_key", "shop"}, {"mode", "commit"}},
                      {"Origin: http://evil.example", "Sec-Fetch-Site: cross-site"});
  EXPECT_EQ(res.status, 403) << res.body;
  EXPECT_EQ(syncs_, 0);
  // Asking a plug-in leaves an event_dispatch row, so 0 shows that it was not run.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM audit_log WHERE action IN ('event_dispatch', 'import_sync')"), 0);
}

TEST_F(ImportDispatchTest, ACommitOnAFollowingTillIsRefusedAPreviewRuns) {
  deps_.Settings = std::make_shared<settings::Store>(fx_->db());
  // A stored primary address is what makes this a following till.
  ASSERT_TRUE(deps_.Settings->Set(ctx_, "sync.primary_url", "https://main.example:8443"));
  Install("acme", {{"shop", kAPI}});
  auto commit = PostFields({{"entry_key", "shop"}, {"mode", "commit"}});
  EXPECT_EQ(commit.status, 409);
  EXPECT_EQ(ErrorText(commit), "imports are applied on the main till only");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM audit_log WHERE action = 'event_dispatch'"), 0);  // not asked
  // A preview applies nothing, so the same till lets it through.
  auto preview = PostFields({{"entry_key", "shop"}, {"mode", "preview"}});
  EXPECT_EQ(preview.status, 200) << preview.body;
}

TEST_F(ImportDispatchTest, OneCommitOfAnEntryAtATime) {
  Install("acme", {{"shop", kAPI, 1}, {"other", kAPI, 2}});
  // Makes the stub stop inside the next commit, which keeps the entry busy while the other
  // requests are sent.
  hold_commits_ = true;
  std::future<http::testing::CurlResult> first;
  // Whatever fails below, the held commit is let go before the test ends.
  struct releasing {
    std::promise<void>& p;
    bool done = false;
    void operator()() {
      // The flag lets the test release the commit early and the destructor still run later; a
      // second set_value would throw.
      if (!done) p.set_value();
      done = true;
    }
    ~releasing() { (*this)(); }
  } release{release_commit_};  // destroyed before the future, which waits for the thread
  first = std::async(std::launch::async, [&] {
    // The thread has a client of its own, as client_ is used by the test's thread at the same
    // time.
    http::testing::CurlClient own;
    http::Values form;
    form.Add("entry_key", "shop");
    form.Add("mode", "commit");
    return own.Do("POST", URL("/api/data/import"), form.Encode(),
                  {Cookie(manager_token_), "Content-Type: application/x-www-form-urlencoded"});
  });
  // Once this is ready the first commit is inside the sync, so the next post is sure to meet it.
  // The time limit turns a hang into a failure.
  ASSERT_EQ(commit_started_.get_future().wait_for(testsupport::kHangLimit), std::future_status::ready);
  // From here on commits pass the stub without touching the used promises; the first one is
  // already beyond that check and keeps waiting.
  hold_commits_ = false;
  auto second = PostFields({{"entry_key", "shop"}, {"mode", "commit"}});
  EXPECT_EQ(second.status, 409);
  EXPECT_EQ(ErrorText(second), "an import from this source is already running");
  // A preview of the same entry and a commit of another run meanwhile.
  EXPECT_EQ(PostFields({{"entry_key", "shop"}, {"mode", "preview"}}).status, 200);
  // What is locked is the single entry, so another entry of the same plug-in is free to commit.
  EXPECT_EQ(PostFields({{"entry_key", "other"}, {"mode", "commit"}}).status, 200);
  release();
  // Getting the result waits for the first request to finish; without that, the last post could
  // still meet it and be refused.
  EXPECT_EQ(first.get().status, 200);
  // Its key is free again.
  EXPECT_EQ(PostFields({{"entry_key", "shop"}, {"mode", "commit"}}).status, 200);
}

TEST_F(ImportDispatchTest, APartialCommitIsReportedWithWhatItApplied) {
  Install("acme", {{"shop", kAPI}});
  // The sync fails in each case, and what differs is how much was applied before. Three rows give
  // a count in the message and an audit row marked partial; with none applied nothing is audited,
  // and a preview has its own wording.
  struct Case {
    const char* mode;
    int64_t applied;
    std::string error;
    int64_t audits;
  } cases[] = {
      {"commit", 3, "the import stopped part-way after applying 3 rows; run it again to finish", 1},
      {"commit", 0, "the import could not be applied", 0},
      {"preview", 0, "the import preview could not be built", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + " " + std::to_string(c.applied));
    // Earlier rows are removed so that each case counts only what it wrote itself.
    Exec("DELETE FROM audit_log WHERE action = 'import_sync'");
    sync_result_ = rowSyncResult{.New = c.applied};
    // This text appears in none of the expected answers, which are compared in full, so the cause
    // stays out of what the client reads.
    sync_error_ = Error("disk I/O error");
    auto res = PostFields({{"entry_key", "shop"}, {"mode", c.mode}});
    EXPECT_EQ(res.status, 500);
    EXPECT_EQ(ErrorText(res), c.error);
    EXPECT_EQ(Count("SELECT COUNT(*) FROM audit_log WHERE action = 'import_sync' AND data_json LIKE "
                    "'%\"partial\":true%'"),
              c.audits);
  }
}

}  // namespace
}  // namespace cv::pages::dataapi
