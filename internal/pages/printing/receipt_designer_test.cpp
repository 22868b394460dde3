// The receipt designer on the real server: who may open and post it, the
// save of each setting with its audit row and refusals, the preview of the
// unsaved form, the logo's upload and removal with their limits, and the test
// print on a fake network printer.
#include "internal/pages/printing/receipt_designer.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "internal/imaging/imaging.h"
#include "internal/pages/encoded_images_test.h"
#include "internal/pages/papers/receipt_print.h"
#include "internal/pages/settings_fixture_test.h"
#include "internal/paths/paths.h"
#include "internal/print/escpos_decoder_test.h"
#include "internal/print/fake_printer_test.h"

namespace cv::pages::printing {
namespace {

namespace fs = std::filesystem;
using testing::Fields;

// A 1×1 GIF of one black pixel.
const std::string kGIF("GIF89a\x01\x00\x01\x00\x80\x00\x00\x00\x00\x00\xFF\xFF\xFF\x2C\x00\x00\x00\x00\x01\x00\x01\x00\x00"
                       "\x02\x02\x44\x01\x00\x3B",
                       35);

// Ignores the coordinates, so every picture drawn with it is one solid black. The tests therefore
// tell pictures apart by their width, not by their content.
testing::Pixel black(int, int) { return {0, 0, 0, 255}; }

// One part of the multipart body that Upload writes out by hand. Nothing is escaped: name and
// filename must hold no quote or line break, and content must not contain the boundary. Other
// bytes are fine, zero bytes included, since the strings are joined by length.
struct Part {
  std::string name;
  std::string content;
  std::string filename;  // "" for a plain field
};

// Runs each test with the data folder pointed at the fixture's own directory, so the logo the
// server writes is the file LogoFile() finds. The data folder and the receipt print hooks outlive
// a test, which is why TearDown puts both back.
class ReceiptDesigner : public testing::SettingsTest {
 protected:
  // The order matters: the base SetUp comes first because the fixture directory, router and deps
  // are used below it, and Serve() comes last so that the designer's routes are registered before
  // any request arrives.
  void SetUp() override {
    SettingsTest::SetUp();
    previous_data_ = paths::DataDir();
    paths::SetDataDir(fx_->dir());
    registerReceiptDesigner(router_, deps_);
    Serve();
  }
  void TearDown() override {
    // Clears the hooks here as well as in the test that sets one, because a failed ASSERT leaves
    // that test early and its withheld hook would otherwise refuse prints in the tests that
    // follow.
    papers::receiptPrintTask() = {};
    paths::SetDataDir(previous_data_);
    SettingsTest::TearDown();
  }

  fs::path LogoFile() const { return fs::path(fx_->dir()) / std::string(papers::kReceiptLogoFile); }
  std::string Logo() const {
    std::ifstream in(LogoFile(), std::ios::binary);
    return in ? std::string(std::istreambuf_iterator<char>(in), {}) : "<none>";
  }
  // The names in the logo's folder: the logo and nothing left over beside it.
  std::vector<std::string> LogoFolder() const {
    std::vector<std::string> out;
    // With the error code a missing folder yields an iterator already at its end and so an empty
    // list; without it the constructor would throw. The names are sorted because a directory is
    // listed in no particular order.
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(LogoFile().parent_path(), ec)) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }

  // Posts the parts as multipart/form-data with the session cookie and the server's own origin. A
  // plain field such as {"remove", "1"} becomes the boundary line, its Content-Disposition, an
  // empty line, "1" and a line break. Parts keep their order, and an empty list sends just the
  // closing boundary.
  http::testing::CurlResult Upload(const std::string& token, const std::vector<Part>& parts) {
    const std::string b = "cvdesignerboundary";
    std::string body;
    for (const auto& p : parts) {
      body += "--" + b + "\r\nContent-Disposition: form-data; name=\"" + p.name + "\"";
      // The filename is what makes a part a file, even when its content is empty. Every file is
      // declared as application/octet-stream, so the declared type gives the server no hint of the
      // picture's format.
      if (!p.filename.empty()) body += "; filename=\"" + p.filename + "\"\r\nContent-Type: application/octet-stream";
      body += "\r\n\r\n" + p.content + "\r\n";
    }
    // The two dashes after the last boundary end the body; without them it would count as cut off.
    body += "--" + b + "--\r\n";
    return client_.Do("POST", URL("/api/receipt-designer/logo"), body,
                      {Cookie(token), "Origin: " + Origin(), "Content-Type: multipart/form-data; boundary=" + b});
  }
  // The name logo.bin says nothing about the format, so an upload accepted through here was
  // accepted for its bytes and not for its extension.
  http::testing::CurlResult UploadLogo(const std::string& content) {
    return Upload(manager_token_, {{"logo", content, "logo.bin"}});
  }

  // Counts the rows of every action, unlike AuditRows, which is asked for one. A test that expects
  // nothing to be audited thus also notices a row written under another action.
  int AuditCount() {
    int n = 0;
    EXPECT_TRUE(fx_->db().QueryRow(ctx_, "SELECT count(*) FROM audit_log").Scan(n));
    return n;
  }

  std::string previous_data_;
};

TEST_F(ReceiptDesigner, OnlyHoldersOfTheSettingsRightGetIn) {
  for (const char* path : {"/api/receipt-designer/preview", "/api/receipt-designer/save",
                           "/api/receipt-designer/logo", "/api/receipt-designer/test"}) {
    SCOPED_TRACE(path);
    // One form serves all four paths: header1 is for the design, remove for the logo. It goes out
    // as an ordinary form, which the logo path answers with 400 for a manager, so the 403 here
    // also shows that the permission is checked before the body is parsed.
    auto res = Post(path, cashier_token_, {{"header1", "Cashier's shop"}, {"remove", "1"}});
    EXPECT_EQ(res.status, 403);
    EXPECT_EQ(res.body, "Manager or admin required\n");
    EXPECT_TRUE(res.Header("Content-Type").starts_with("text/plain")) << res.Header("Content-Type");
  }
  // The page itself sends a cashier back to the settings with a redirect, where the posts above
  // answer with a plain 403.
  auto page = Get("/receipt-designer", cashier_token_);
  EXPECT_EQ(page.status, 303);
  EXPECT_EQ(page.Header("Location"), "/settings");
  // "<absent>" means the key has no row at all, which differs from a key saved blank: that one
  // reads as "".
  EXPECT_EQ(Stored("receipt.header1"), "<absent>");
  EXPECT_EQ(AuditCount(), 0);

  EXPECT_EQ(Get("/receipt-designer", manager_token_).status, 200);
  EXPECT_EQ(Get("/receipt-designer", admin_token_).status, 200);
}

TEST_F(ReceiptDesigner, SaveStoresTheNineKeysAndAuditsIt) {
  // Stored as "false" so that a write by the case that posts show_tracking_qr=on would show up as
  // "true", and a deletion as "<absent>".
  Store("receipt.show_tracking_qr", "false");
  // Four of these lines make exactly 160 characters, plus three line feeds, 163 bytes in all. That
  // the save accepts them shows that the line feeds do not count towards the 160.
  const std::string forty(40, 'x');
  struct Case {
    std::string name;
    Fields form;
    std::map<std::string, std::string> stored;  // changed from the empty design
  };
  // What saving an empty form leaves behind: all nine keys present, texts blank and flags "false".
  // Every save writes the whole set, so nothing carries over between cases; the case after "every
  // field" expects its texts and ticks to be gone again.
  const std::map<std::string, std::string> empty = {
      {"receipt.header1", ""},          {"receipt.header2", ""},          {"receipt.header3", ""},
      {"receipt.footer", ""},           {"receipt.voucher_slip_text", ""}, {"receipt.show_sku", "false"},
      {"receipt.show_tax", "false"},    {"receipt.show_barcode", "false"}, {"receipt.show_logo", "false"}};
  const Case cases[] = {
      {"only the second header line", {{"header2", "  Open daily  "}}, {{"receipt.header2", "Open daily"}}},
      {"every field",
       {{"header1", " Corner Shop "},
        {"header2", "12 Market St"},
        {"header3", "VAT 123"},
        {"footer", "  See you soon  "},
        {"voucher_slip_text", "\n Valid a year \r\nAsk at the counter\n\n"},
        {"show_sku", "on"},
        {"show_tax", "on"},
        {"show_barcode", "on"},
        {"show_logo", "on"},
        {"show_tracking_qr", "on"}},
       {{"receipt.header1", "Corner Shop"},
        {"receipt.header2", "12 Market St"},
        {"receipt.header3", "VAT 123"},
        {"receipt.footer", "See you soon"},
        {"receipt.voucher_slip_text", "Valid a year\nAsk at the counter"},
        {"receipt.show_sku", "true"},
        {"receipt.show_tax", "true"},
        {"receipt.show_barcode", "true"},
        {"receipt.show_logo", "true"}}},
      {"a tick that is not \"on\"",
       {{"show_sku", "true"}, {"show_tax", "1"}, {"show_barcode", "ON"}, {"show_logo", ""}},
       {}},
      {"the first of two values", {{"header1", "First"}, {"header1", "Second"}}, {{"receipt.header1", "First"}}},
      {"four lines of forty characters",
       {{"voucher_slip_text", forty + "\n" + forty + "\n" + forty + "\n" + forty}},
       {{"receipt.voucher_slip_text", forty + "\n" + forty + "\n" + forty + "\n" + forty}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Emptied for each case so that the single row expected below can only come from this case's
    // save.
    ASSERT_TRUE(fx_->db().Exec(ctx_, "DELETE FROM audit_log"));
    auto res = Post("/api/receipt-designer/save", manager_token_, c.form);
    EXPECT_EQ(res.status, 200) << res.body;
    EXPECT_EQ(res.body, "<span>✓ Receipt design saved</span>");
    EXPECT_EQ(res.Header("Content-Type"), "text/html; charset=utf-8");
    // key and value are copies, so value can be replaced by the case's own expectation without
    // touching the shared map. For the first case only receipt.header2 becomes "Open daily"; the
    // other eight keep their empty values.
    for (auto [key, value] : empty) {
      if (auto it = c.stored.find(key); it != c.stored.end()) value = it->second;
      EXPECT_EQ(Stored(key), value) << key;
    }
    EXPECT_EQ(Stored("receipt.show_tracking_qr"), "false") << "the designer never writes it";
    auto rows = AuditRows("receipt_design_saved");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].ActorID, manager_);
    EXPECT_EQ(rows[0].EntityType, "settings");
    EXPECT_EQ(rows[0].EntityID, "receipt");
    // The row records who saved the design, but none of the saved values: its data is an empty
    // object.
    EXPECT_EQ(nlohmann::json::parse(rows[0].DataJSON), nlohmann::json::object());
  }
}

TEST_F(ReceiptDesigner, SaveRefusalsStoreNothing) {
  Store("receipt.header1", "Kept");
  struct Case {
    std::string name;
    // Runs just before the case's request, on the state the earlier cases left behind, so the
    // cases depend on their order.
    std::function<void()> arrange;
    Fields form;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"a slip text of five lines",
       [] {},
       {{"header1", "New"}, {"voucher_slip_text", "1\n2\n3\n4\n5"}},
       422,
       "<span class=\"muted\">✗ Not saved: the gift voucher slip text can be at most 4 lines and 160 characters. "
       "Shorten it and save again.</span>"},
      {"a slip text of 161 characters",
       [] {},
       {{"header1", "New"}, {"voucher_slip_text", std::string(161, 'y')}},
       422,
       "<span class=\"muted\">✗ Not saved: the gift voucher slip text can be at most 4 lines and 160 characters. "
       "Shorten it and save again.</span>"},
      {"a till that follows a main till it cannot reach",
       [this] { Store("sync.primary_url", "https://10.0.0.1:8080"); },
       {{"header1", "New"}},
       502,
       "The main till can’t be reached"},
      {"a full disk",
       [this] {
         // Takes back the main till address of the case before; with it still set the save would
         // end in 502 and not reach the storage error. It must run before the disk is filled for
         // the same table. The full disk is the last case, as nothing in this test undoes it.
         ASSERT_TRUE(fx_->db().Exec(ctx_, "DELETE FROM settings WHERE key = 'sync.primary_url'"));
         FillTheDiskFor("settings");
       },
       {{"header1", "New"}},
       507,
       "The till couldn't save this because its storage isn't working right now."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    auto res = Post("/api/receipt-designer/save", manager_token_, c.form);
    EXPECT_EQ(res.status, c.status);
    EXPECT_NE(res.body.find(c.body), std::string::npos) << res.body;
    // Every case posts a valid new header1 as well, so a save that stored some fields before
    // refusing would show here as "New".
    EXPECT_EQ(Stored("receipt.header1"), "Kept");
    EXPECT_TRUE(AuditRows("receipt_design_saved").empty());
  }
}

TEST_F(ReceiptDesigner, ThePageShowsTheStoredDesignFromTheTop) {
  Store("store.name", "Corner Shop");
  // Only the second header line is filled. It is stored under receipt.header2, yet the page below
  // shows it in the first field and leaves the second empty, because blank header lines are left
  // out when the design is read.
  ASSERT_EQ(Post("/api/receipt-designer/save", manager_token_, {{"header2", "Open <daily>"}}).status, 200);
  auto page = Get("/receipt-designer", manager_token_);
  ASSERT_EQ(page.status, 200);
  // A reference, not a copy: once page is assigned again after the logo upload, b reads the new
  // page. The checks of the first page must stay above that assignment.
  const std::string& b = page.body;
  EXPECT_NE(b.find("name=\"header1\" maxlength=\"42\" value=\"Open &lt;daily&gt;\""), std::string::npos);
  EXPECT_NE(b.find("name=\"header2\" maxlength=\"42\" value=\"\""), std::string::npos);
  const std::string preview = Between(b, "data-testid=\"receipt-preview\">", "</pre>");
  // Counts every occurrence, since finding the line once would not reveal that it printed both in
  // its old place and in the one it moved up to.
  size_t lines = 0;
  for (size_t at = preview.find("Open &lt;daily&gt;"); at != std::string::npos;
       at = preview.find("Open &lt;daily&gt;", at + 1)) {
    ++lines;
  }
  EXPECT_EQ(lines, 1u) << preview;
  EXPECT_TRUE(testing::AppearInOrder(preview, {"Corner Shop", "Open &lt;daily&gt;", "Apples", "TOTAL"})) << preview;
  // Saved blank, the footer prints nothing: no thanks in its place.
  EXPECT_EQ(preview.find("Thank you!"), std::string::npos);
  EXPECT_NE(b.find("at most 4 lines and 160 characters."), std::string::npos)
      << "the hint carries the slip text's limits";
  // Cut from the tracking box to the end of its fieldset, so a disabled control elsewhere on the
  // page cannot satisfy the check.
  const std::string tracking = Between(b, "name=\"show_tracking_qr\"", "</fieldset>");
  EXPECT_NE(tracking.find(" disabled"), std::string::npos) << tracking;
  EXPECT_NE(tracking.find("Waits for the cloud-hosted tracking page"), std::string::npos) << tracking;
  EXPECT_EQ(b.find("data-testid=\"receipt-logo-img\""), std::string::npos) << "no logo yet";
  EXPECT_EQ(b.find("data-testid=\"receipt-logo-remove\""), std::string::npos);

  ASSERT_EQ(UploadLogo(testing::PNG(4, 2, black)).status, 200);
  struct stat st {};
  // Read after the upload and before the page is fetched. The page puts the file's modification
  // time, in seconds, into the picture's address, so a logo replaced later gets a new address and
  // the browser does not show its cached one.
  ASSERT_EQ(::stat(LogoFile().c_str(), &st), 0);
  page = Get("/receipt-designer", manager_token_);
  EXPECT_NE(page.body.find("src=\"/public/assets/logo/receipt-logo.png?v=" + std::to_string(st.st_mtime) + "\""),
            std::string::npos);
  EXPECT_NE(page.body.find("data-testid=\"receipt-logo-remove\""), std::string::npos);
}

// Here receipt.footer has no row, so the thanks appear both as the field's placeholder and in the
// preview, while the field's value stays empty. In the test above a save had stored the footer as
// "", and the preview left the thanks out.
TEST_F(ReceiptDesigner, ANeverSetFooterShowsTheThanksRealReceiptsPrint) {
  auto page = Get("/receipt-designer", manager_token_);
  ASSERT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("name=\"footer\" maxlength=\"42\" value=\"\" placeholder=\"Thank you!\""),
            std::string::npos);
  EXPECT_NE(Between(page.body, "data-testid=\"receipt-preview\">", "</pre>").find("Thank you!"), std::string::npos);
}

TEST_F(ReceiptDesigner, PreviewFollowsTheUnsavedForm) {
  Store("store.name", "Corner Shop");
  // Differs from every header in the cases, so a preview that fell back to the stored design would
  // betray itself.
  Store("receipt.header1", "Stored header");
  // The amounts follow from one sale. With tax inside, 4.32 + 2.64 = 6.96, of which 1.16 is tax.
  // With tax on top, 3.60 + 2.20 = 5.80, and 5.80 + 1.16 = 6.96. The total is the same on both
  // bases, and 10.00 in cash leaves 3.04 change.
  struct Case {
    std::string name;
    bool inclusive;  // the shop's prices hold their tax
    Fields form;
    std::vector<std::string> shown;   // in this order
    std::vector<std::string> absent;
  };
  // The sample's lines add up to the subtotal under them on the shop's own
  // basis, as a real receipt's do.
  const Case cases[] = {
      {"items with codes, subtotal and tax",
       true,
       {{"header1", "Corner <b>"}, {"show_sku", "on"}, {"show_tax", "on"}},
       {"Corner Shop", "Corner <b>", "Receipt 000000123", "Apples [SKU-001]", "£4.32", "Orange Juice 1L [SKU-002]",
        "£2.64", "Subtotal", "£6.96", "Tax", "£1.16", "TOTAL", "£6.96", "Cash", "£10.00", "Change", "£3.04"},
       {"Stored header", "GV-SAMPLE", "║"}},
      {"plain names and the total alone",
       true,
       {{"footer", "See you soon"}, {"show_barcode", "on"}},
       {"Apples", "Orange Juice 1L", "TOTAL", "£6.96", "║", "000000123", "See you soon"},
       {"[SKU-", "Subtotal"}},
      {"prices before tax: the lines before it, then the tax on top",
       false,
       {{"show_tax", "on"}},
       {"Apples", "£3.60", "Orange Juice 1L", "£2.20", "Subtotal", "£5.80", "Tax", "£1.16", "TOTAL", "£6.96"},
       {"£4.32", "£2.64"}},
      {"prices before tax with tax unticked: still the tax on top",
       false,
       {},
       {"Apples", "£3.60", "Orange Juice 1L", "£2.20", "Subtotal", "£5.80", "Tax", "£1.16", "TOTAL", "£6.96"},
       {"£4.32"}},
      {"a slip text of two lines",
       true,
       {{"header2", "Main St"}, {"voucher_slip_text", "Valid a year\nAsk at the counter"}},
       {"TOTAL", "Corner Shop", "Main St", "Gift voucher", "£25.00", "GV-SAMPLE", "Issued ", "Valid a year",
        "Ask at the counter"},
       {}},
      {"a slip text of five lines previews in full",
       true,
       {{"voucher_slip_text", "one\ntwo\nthree\nfour\nfive"}},
       {"GV-SAMPLE", "one", "two", "three", "four", "five"},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Set for every case, because the running server shares this state and would otherwise keep
    // the basis of the case before.
    deps_.UpdateState([&](RuntimeState& s) { s.TaxInclusive = c.inclusive; });
    auto res = Post("/api/receipt-designer/preview", manager_token_, c.form);
    // Holds for the slip text of five lines too: the preview applies no limit, whereas the save
    // refuses the same text with 422.
    ASSERT_EQ(res.status, 200) << res.body;
    EXPECT_EQ(res.Header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_TRUE(testing::AppearInOrder(res.body, c.shown)) << res.body;
    for (const auto& a : c.absent) EXPECT_EQ(res.body.find(a), std::string::npos) << a << " in\n" << res.body;
  }
  EXPECT_EQ(Stored("receipt.header1"), "Stored header") << "a preview saves nothing";
  EXPECT_EQ(AuditCount(), 0);

  // The page says why the box does not hide the tax of such a shop.
  for (bool inclusive : {true, false}) {
    deps_.UpdateState([&](RuntimeState& s) { s.TaxInclusive = inclusive; });
    auto page = Get("/receipt-designer", manager_token_);
    ASSERT_EQ(page.status, 200);
    // One comparison checks both directions: the note must be present when tax is added on top and
    // missing when prices include it.
    EXPECT_EQ(page.body.find("data-testid=\"designer-tax-note\"") != std::string::npos, !inclusive) << inclusive;
  }
}

TEST_F(ReceiptDesigner, LogoUploadsAreStoredAsWholePNGs) {
  const std::string small = testing::PNG(6, 3, black);
  // Fills a valid PNG up to an exact size with zero bytes after its end, which the decoder does
  // not mind, so the size limit can be tested with a 6×3 picture. size must be at least the
  // picture's own, or the subtraction wraps round to a huge count.
  auto padded = [&](size_t size) { return small + std::string(size - small.size(), '\0'); };
  struct Case {
    std::string name;
    std::vector<Part> parts;
    int status;
    std::string body;
    int width = 0;  // of the stored logo; 0: the previous one stays
  };
  // The first case must store a logo, because the folder check after every case expects
  // receipt-logo.png to be there. A file part that is empty is judged as a bad picture (422),
  // while a form without any file part gets 400.
  const Case cases[] = {
      {"a JPEG", {{"logo", testing::JPEG(8, 4), "logo.jpg"}}, 200, "<span>✓ Logo saved</span>", 8},
      {"a text file", {{"logo", "not a picture at all", "logo.png"}}, 422,
       "<span class=\"muted\">✗ This file is not a picture the printer can use. Choose a PNG, JPEG or GIF "
       "picture.</span>"},
      {"a GIF", {{"logo", kGIF, "logo.gif"}}, 200, "<span>✓ Logo saved</span>", 1},
      {"a PNG of exactly 4 MiB", {{"logo", padded(kReceiptLogoMaxBytes), "logo.png"}}, 200,
       "<span>✓ Logo saved</span>", 6},
      {"a PNG of one byte more", {{"logo", padded(kReceiptLogoMaxBytes + 1), "logo.png"}}, 413,
       "<span class=\"muted\">✗ The picture is larger than 4 MB. Choose a smaller file.</span>"},
      {"a body far over the limit", {{"logo", padded(6 * 1024 * 1024), "logo.png"}}, 413,
       "<span class=\"muted\">✗ The picture is larger than 4 MB. Choose a smaller file.</span>"},
      {"a picture too thin to print", {{"logo", testing::PNG(1, 3000, black), "thin.png"}}, 422,
       "✗ This file is not a picture the printer can use."},
      {"no file part", {{"note", "hello"}}, 400, "Choose a picture file first.\n"},
      {"an empty file part", {{"logo", "", "empty.png"}}, 422, "✗ This file is not a picture the printer can use."},
  };
  // The width of the logo stored last. The cases after the PNG of exactly 4 MiB are all refused,
  // so it must end as 6.
  int width = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(fx_->db().Exec(ctx_, "DELETE FROM audit_log"));
    const std::string before = Logo();
    auto res = Upload(manager_token_, c.parts);
    EXPECT_EQ(res.status, c.status);
    EXPECT_NE(res.body.find(c.body), std::string::npos) << res.body;
    auto rows = AuditRows("receipt_logo_uploaded");
    if (c.width == 0) {
      EXPECT_EQ(Logo(), before) << "the previous logo stays";
      EXPECT_TRUE(rows.empty());
    } else {
      width = c.width;
      const std::string stored = Logo();
      // Only PNG is allowed in this decode, so a JPEG or GIF stored just as it was uploaded would
      // fail here.
      auto back = imaging::DecodeBoundedFormats(stored, imaging::MaxPixels, {{"png", true}});
      ASSERT_TRUE(back) << "stored as a PNG whatever came: " << back.error().message();
      EXPECT_EQ(back->image.Width, width);
      ASSERT_EQ(rows.size(), 1u);
      // The audited size is that of the stored file. For the JPEG and the GIF that is the
      // converted PNG, not the upload.
      EXPECT_EQ(nlohmann::json::parse(rows[0].DataJSON), (nlohmann::json{{"bytes", stored.size()}}));
      EXPECT_EQ(rows[0].EntityID, "receipt");
      struct stat st {};
      ASSERT_EQ(::stat(LogoFile().c_str(), &st), 0);
      // The mask drops the file type bits and leaves the permissions: the owner may write,
      // everyone may read.
      EXPECT_EQ(st.st_mode & 0777, 0644);
    }
    EXPECT_EQ(LogoFolder(), std::vector<std::string>{"receipt-logo.png"}) << "no temporary file is left";
  }
  EXPECT_EQ(width, 6);
}

TEST_F(ReceiptDesigner, LogoFormsThatAreNoUploadAndRemoval) {
  // A logo is in place first, so that the two refused forms can be shown to leave its bytes
  // unchanged.
  ASSERT_EQ(UploadLogo(testing::PNG(4, 2, black)).status, 200);
  const std::string logo = Logo();
  auto urlencoded = Post("/api/receipt-designer/logo", manager_token_, {{"logo", "x"}});
  EXPECT_EQ(urlencoded.status, 400);
  EXPECT_EQ(urlencoded.body, "Invalid upload\n");
  // The boundary in the header matches the one in the body, so this is refused for ending in the
  // middle of a part's header and not for a wrong boundary.
  auto cut = client_.Do("POST", URL("/api/receipt-designer/logo"), "--zz\r\nContent-Disposition: form-da",
                        {Cookie(manager_token_), "Origin: " + Origin(), "Content-Type: multipart/form-data; boundary=zz"});
  EXPECT_EQ(cut.status, 400);
  EXPECT_EQ(cut.body, "Invalid upload\n");
  EXPECT_EQ(Logo(), logo);

  // Removal wins over a file sent with it; a second removal finds nothing and is no error.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    auto res = Upload(manager_token_, {{"remove", "1"}, {"logo", testing::PNG(2, 2, black), "new.png"}});
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.body, "<span>✓ Logo removed</span>");
    // Shows both halves of the rule: the old 4×2 logo is gone and the 2×2 picture sent along was
    // not stored in its place.
    EXPECT_FALSE(fs::exists(LogoFile()));
  }
  // Both rounds are audited, including the second, which had no file left to remove.
  EXPECT_EQ(AuditRows("receipt_logo_removed").size(), 2u);
  EXPECT_EQ(AuditRows("receipt_logo_removed")[0].ActorID, manager_);
}

TEST_F(ReceiptDesigner, TestPrintPrintsTheSampleOfTheForm) {
  Store("store.name", "Café Ünal");
  // No printer has been set up at this point, which the page reports just like a print that
  // failed.
  auto off = Post("/api/receipt-designer/test", manager_token_, {{"header1", "Hello"}});
  EXPECT_EQ(off.status, 502);
  EXPECT_EQ(off.body, "<span class=\"muted\">✗ Printing failed</span>");

  print::FakePrinter printer;
  printer.Listen();
  SetPrinter("network", printer.addr());
  // The logo is stored before both cases, so whether it prints depends on the tick alone.
  ASSERT_EQ(UploadLogo(testing::PNG(16, 8, black)).status, 200);
  struct Case {
    std::string name;
    Fields form;
    bool logo;
  };
  const Case cases[] = {
      {"without the logo ticked", {{"header1", "Grüße aus Köln"}, {"show_sku", "on"}}, false},
      {"with the logo ticked", {{"header1", "Grüße aus Köln"}, {"show_sku", "on"}, {"show_logo", "on"}}, true},
  };
  // Taken after the upload, which writes an audit row of its own; from here on the count must not
  // move.
  const int audited = AuditCount();
  size_t jobs = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = Post("/api/receipt-designer/test", manager_token_, c.form);
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.body, "<span>✓ Test page printed</span>");
    // Each test print arrives on its own connection, so the number of jobs so far is also the
    // number of connections to wait for, and the newest one is at jobs - 1.
    ASSERT_TRUE(printer.WaitFor(++jobs, true));
    // The accents and the pound sign lie outside ASCII, so they come back right only if the job
    // was encoded for this same code page.
    auto paper = print::paper::DecodeDoc(printer.Conns()[jobs - 1].bytes, "cp858");
    ASSERT_TRUE(paper) << paper.error().message();
    EXPECT_EQ(paper->code_page, "cp858") << "printed in the printer's character set";
    std::string shown;
    bool image = false;
    // The logo travels as an image line and has no text, so it is looked for among the line kinds
    // rather than in shown.
    for (const auto& l : paper->lines) image = image || l.kind == print::paper::PaperLine::Kind::kImage;
    for (const auto& l : paper->Shown()) shown += l + "\n";
    EXPECT_TRUE(testing::AppearInOrder(shown, {"Café Ünal", "Grüße aus Köln", "Apples [SKU-001]", "£6.96"})) << shown;
    EXPECT_EQ(image, c.logo) << shown;
    // A test print takes no money, so it must not carry the command that opens the cash drawer.
    EXPECT_EQ(paper->drawer_pin, std::nullopt);
  }
  EXPECT_EQ(AuditCount(), audited) << "a test print is not audited";

  // The stored design is not what prints: the form is, unsaved.
  EXPECT_EQ(Stored("receipt.header1"), "<absent>");

  // Stands in for a reason to hold back printing. The request must then end in 451 although a
  // working printer is set.
  papers::receiptPrintTask().withheld = [](const Context&) { return true; };
  auto withheld = Post("/api/receipt-designer/test", manager_token_, {});
  EXPECT_EQ(withheld.status, 451);
  // Removed before the next request, which would otherwise be answered 451 again and not get as
  // far as the deaf printer.
  papers::receiptPrintTask().withheld = nullptr;

  print::FakePrinter deaf;  // never listens
  SetPrinter("network", deaf.addr());
  auto failed = Post("/api/receipt-designer/test", manager_token_, {});
  EXPECT_EQ(failed.status, 502);
  EXPECT_EQ(failed.body, "<span class=\"muted\">✗ Printing failed</span>");
  // Still the two jobs of the loop: the withheld print did not connect, and the failed one did not
  // fall back to the printer set earlier.
  EXPECT_EQ(printer.Conns().size(), jobs) << "neither refusal printed";
}

}  // namespace
}  // namespace cv::pages::printing
