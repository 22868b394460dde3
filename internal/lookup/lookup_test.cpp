#include "internal/lookup/lookup.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include <fmt/format.h>

#include "internal/imaging/imaging.h"
#include "internal/netaccess/curl.h"
#include "internal/netaccess/host_deadline_test.h"
#include "internal/netaccess/netaccess.h"
#include "internal/paths/paths.h"
#include "tests/support/eventually.h"
#include "tests/support/files.h"
#include "tests/support/loopback_https.h"

namespace cv::lookup {
namespace {

using Reply = testsupport::LoopbackHTTPS::Reply;
using FakeRequest = testsupport::LoopbackHTTPS::Request;

constexpr const char* kFood = "world.openfoodfacts.org";
constexpr const char* kProducts = "world.openproductsfacts.org";
constexpr const char* kBeauty = "world.openbeautyfacts.org";
constexpr const char* kImages = "images.openfoodfacts.org";

// The blanks around brand and quantity are there to be trimmed by the client. Arguments go in
// unescaped, so a quote or backslash in one would break the JSON.
std::string productJSON(int status, std::string_view name, std::string_view generic = "",
                        std::string_view image = "") {
  return fmt::format(R"({{"status":{},"product":{{"product_name":"{}","generic_name":"{}","brands":" Acme ",)"
                     R"("quantity":" 500 g ","image_front_url":"{}"}}}})",
                     status, name, generic, image);
}

// Four bytes a pixel, all 200: a 4 by 3 picture is 48 bytes before encoding. It goes through a
// temporary folder because WriteThumbPNG writes to a path.
std::string pngBytes(int w, int h) {
  testsupport::TempDir tmp("lookup-png");
  imaging::Image img{w, h, std::vector<uint8_t>(static_cast<size_t>(w) * h * 4, 200)};
  auto path = std::filesystem::path(tmp.path()) / "p.png";
  EXPECT_TRUE(imaging::WriteThumbPNG(img, path));
  return testsupport::ReadFile(path.string());
}

// The three databases and an image host, all one HTTPS fake on loopback that
// the client reaches under the databases' own names.
class LookupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_ = std::make_unique<testsupport::LoopbackHTTPS>(
        std::vector<std::string>{kFood, kProducts, kBeauty, kImages, "openfoodfacts.org"}, tmp_.path() + "/ca.pem",
        [this](const FakeRequest& req) {
          // The host may carry a port, while answers_ is keyed by the bare name. The map is read
          // for each request, so answers set after SetUp count; a host without one gets 404.
          std::string host = req.host.substr(0, req.host.find(':'));
          auto it = answers_.find(host);
          return it == answers_.end() ? Reply{404} : it->second(req);
        });
  }
  // Demo mode outlives a test, so it is switched off here even after a failed assertion.
  void TearDown() override { netaccess::SetDemo(false); }

  std::string base(const char* host) const { return fmt::format("https://{}:{}", host, fake_->port()); }
  // Requests to the host named by short_host end at a short deadline of their
  // own; every other one has a limit no busy machine reaches.
  Client client(const char* short_host = "") const {
    netaccess::CurlOptions curl{.CAFile = tmp_.path() + "/ca.pem"};
    for (const char* h : {kFood, kProducts, kBeauty, kImages, "openfoodfacts.org"}) {
      // Curl takes "host:port:address" and skips DNS for that pair; without an entry the request
      // could leave the machine.
      curl.Resolve.push_back(fmt::format("{}:{}:127.0.0.1", h, fake_->port()));
    }
    auto transport = std::make_shared<netaccess::testing::HostDeadline>(netaccess::NewCurlTransport(curl),
                                                                        std::chrono::milliseconds(400));
    transport->Set(short_host);
    return Client({.Sources = {{"Open Food Facts", base(kFood)},
                               {"Open Products Facts", base(kProducts)},
                               {"Open Beauty Facts", base(kBeauty)}},
                   .Timeout = testsupport::kHangLimit,
                   .Transport = std::move(transport)});
  }
  void answer(const char* host, std::function<Reply(const FakeRequest&)> f) { answers_[host] = std::move(f); }
  void answer(const char* host, Reply r) {
    answers_[host] = [r](const FakeRequest&) { return r; };
  }

  Context ctx_;
  testsupport::TempDir tmp_{"lookup"};
  std::map<std::string, std::function<Reply(const FakeRequest&)>> answers_;
  // Declared last so that it is destroyed first: its handler reads answers_ and its CA file lies
  // in tmp_.
  std::unique_ptr<testsupport::LoopbackHTTPS> fake_;
};

TEST(ValidBarcodeTest, SixToFourteenDigits) {
  // The bounds come in pairs, 5 and 6, 14 and 15. The full-width digits are six characters but 18
  // bytes, so they fail on length.
  const std::pair<std::string_view, bool> cases[] = {
      {"12345", false}, {"123456", true}, {"12345678901234", true}, {"123456789012345", false},
      {"12345a", false}, {" 123456", false}, {"", false}, {"１２３４５６", false},
  };
  for (auto [code, want] : cases) EXPECT_EQ(ValidBarcode(code), want) << code;
}

TEST_F(LookupTest, AnInvalidCodeAsksNobody) {
  auto got = client().Lookup(ctx_, "12a456");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "invalid barcode \"12a456\"");
  EXPECT_TRUE(fake_->requests().empty());
}

TEST_F(LookupTest, NotFoundWinsOverTimeoutsAndEmptyAnswers) {
  answer(kFood, Reply{404});
  // Held until the fake stops: only its own deadline ends the request.
  answer(kProducts, Reply{.status = 200, .body = productJSON(1, "Late"), .stall = testsupport::kHangLimit});
  answer(kBeauty, Reply{200, productJSON(0, "")});
  // The first database says 404, the second runs into the 400 ms deadline, the third says status
  // 0: two "not found" and one failure, which is left out of the result.
  auto got = client(kProducts).Lookup(ctx_, "4006381333931");
  ASSERT_FALSE(got);
  EXPECT_TRUE(Is(got.error(), ErrBarcodeNotFound)) << got.error().message();
  auto asked = fake_->requests();
  ASSERT_EQ(asked.size(), 3u);
  EXPECT_EQ(asked[0].target,
            "/api/v2/product/4006381333931?fields=product_name,generic_name,brands,quantity,image_front_url");
  EXPECT_EQ(asked[0].user_agent, "Corvane/0.1 (https://corvane.com)");
}

TEST_F(LookupTest, TheFirstDatabaseWithANamedProductAnswers) {
  // Known only by its generic name: no use as an item, so the next one is asked.
  answer(kFood, Reply{200, productJSON(1, " ", "Sparkling water")});
  answer(kProducts, Reply{200, productJSON(1, " Lemonade ", "Soft drink", " https://images.openfoodfacts.org/l.jpg ")});
  answer(kBeauty, Reply{500});
  auto got = client().Lookup(ctx_, "5000112637922");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, (Product{.Barcode = "5000112637922",
                           .Name = "Lemonade",
                           .Brand = "Acme",
                           .Quantity = "500 g",
                           .Description = "Soft drink",
                           .ImageURL = "https://images.openfoodfacts.org/l.jpg",
                           .Source = "Open Products Facts"}));
  // The third database is set to fail with 500; asking it after the second had answered would show
  // as a third request.
  EXPECT_EQ(fake_->requests().size(), 2u);
}

TEST_F(LookupTest, EveryFailureIsNamedWhenNoDatabaseAnswered) {
  answer(kFood, Reply{503});
  answer(kProducts, Reply{200, "{\"status\": 1, \"product\": "});
  // An answer past 1 MiB is cut there and so cannot be read.
  answer(kBeauty, Reply{200, "{\"status\":1,\"product\":{\"product_name\":\"" + std::string(1 << 20, 'x') + "\"}}"});
  auto got = client().Lookup(ctx_, "123456");
  ASSERT_FALSE(got);
  // No database said "not found", so the result has to be the joined failures.
  EXPECT_FALSE(Is(got.error(), ErrBarcodeNotFound));
  const std::string& msg = got.error().message();
  // The newlines pin order and separator: the first line ends in one, the later two begin with
  // one.
  EXPECT_NE(msg.find("Open Food Facts: unexpected status 503\n"), std::string::npos) << msg;
  EXPECT_NE(msg.find("\nOpen Products Facts: decode"), std::string::npos) << msg;
  EXPECT_NE(msg.find("\nOpen Beauty Facts: decode"), std::string::npos) << msg;
}

TEST_F(LookupTest, ADemoTillAsksNobody) {
  answer(kFood, Reply{200, productJSON(1, "Tea")});
  netaccess::SetDemo(true);
  auto got = client().Lookup(ctx_, "123456");
  ASSERT_FALSE(got);
  // Is has to reach the guard's error through the source-name wrapper and the joined error.
  EXPECT_TRUE(Is(got.error(), netaccess::ErrOutboundDisabled)) << got.error().message();
  EXPECT_TRUE(fake_->requests().empty());
}

TEST_F(LookupTest, PicturesComeOnlyFromTheDatabasesImageHosts) {
  const std::string png = pngBytes(4, 3);
  answer(kImages, [&](const FakeRequest& req) {
    if (req.target == "/moved.jpg") return Reply{302, "", {{"Location", "https://127.0.0.1/inner.jpg"}}};
    if (req.target == "/big.jpg") return Reply{200, std::string(6'000'000, 'j')};
    return Reply{200, png};
  });
  // The bare domain would serve a picture, so a missing host check would show as a success.
  answer("openfoodfacts.org", Reply{200, png});
  struct Case {
    std::string name, url, error;
    size_t bytes = 0;
  };
  const int port = fake_->port();
  const Case cases[] = {
      {"plain http", fmt::format("http://{}:{}/a.png", kImages, port), "image url must be https"},
      {"not a url", "images.openfoodfacts.org/a.png", "image url must be https"},
      {"another host", "https://images.example.com/a.png", "image host \"images.example.com\" not allowed"},
      {"a look-alike host", "https://evilopenfoodfacts.org/a.png", "image host \"evilopenfoodfacts.org\" not allowed"},
      {"the bare domain", fmt::format("https://openfoodfacts.org:{}/a.png", port),
       "image host \"openfoodfacts.org\" not allowed"},
      {"a redirect inward", fmt::format("https://{}:{}/moved.jpg", kImages, port),
       "image host \"127.0.0.1\" not allowed"},
      {"a picture", fmt::format("https://{}:{}/a.png", kImages, port), "", png.size()},
      {"a picture too long", fmt::format("https://{}:{}/big.jpg", kImages, port), "", kMaxImageBytes},
  };
  // An empty error means success is expected, and then the byte count is compared. The 6,000,000
  // byte picture comes back as 5 << 20 = 5,242,880 bytes.
  for (const auto& c : cases) {
    auto got = client().FetchImage(ctx_, c.url);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().message();
      EXPECT_EQ(got->size(), c.bytes) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().message(), c.error) << c.name;
    }
  }
  // Only the allowed host was ever asked, and the redirect was not followed.
  for (const auto& req : fake_->requests()) EXPECT_TRUE(req.host.starts_with(kImages)) << req.host;
}

TEST_F(LookupTest, SavedPicturesAreWholeOrAbsent) {
  paths::SetDataDir(tmp_.path() + "/data");
  answer(kImages, [png = pngBytes(3200, 1600)](const FakeRequest& req) {
    if (req.target == "/big.jpg") return Reply{200, std::string(6'000'000, 'j')};
    if (req.target == "/moved.jpg") return Reply{301, "", {{"Location", "https://127.0.0.1/x.png"}}};
    return Reply{200, png};
  });
  const std::string at = fmt::format("https://{}:{}", kImages, fake_->port());
  const auto folder = [&](std::string_view id) {
    return std::filesystem::path(tmp_.path()) / "data/public/assets/items" / id;
  };

  ASSERT_TRUE(saveLookupImage(ctx_, client(), "item-1", at + "/front.png"));
  auto thumb = imaging::Decode(testsupport::ReadFile((folder("item-1") / "thumb.png").string()));
  ASSERT_TRUE(thumb);
  // The longer edge comes down from 3200 to 1600, and the shorter one by the same factor, 1600 to
  // 800.
  EXPECT_EQ(thumb->Width, 1600);
  EXPECT_EQ(thumb->Height, 800);

  // The first two fail on the download: 5 MiB of "j" is no picture, and the redirect is refused.
  // The last two ask for a good picture, so only the id can fail them; "con" is a device name on
  // Windows.
  const std::pair<std::string_view, std::string> failures[] = {
      {"item-2", at + "/big.jpg"}, {"item-3", at + "/moved.jpg"}, {"../item-4", at + "/front.png"}, {"con", at + "/front.png"}};
  for (const auto& [id, url] : failures) {
    EXPECT_FALSE(saveLookupImage(ctx_, client(), id, url)) << url;
    const auto dir = folder(id);
    // An empty folder is allowed; a partly written or temporary file is not.
    EXPECT_TRUE(!std::filesystem::exists(dir) || std::filesystem::is_empty(dir)) << dir;
  }
  // "items/../item-4" would resolve to this path, outside the items folder.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(tmp_.path()) / "data/public/assets/item-4"));
  paths::SetDataDir("");
}

}  // namespace
}  // namespace cv::lookup
