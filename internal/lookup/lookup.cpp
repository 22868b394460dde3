/*
 * Looks up a barcode in the product databases and fetches the picture they name. Lookup checks the
 * code, then runs Impl::lookupOne for one source after another until a named product comes back,
 * sorting the other outcomes into "not found" and failures. FetchImage checks scheme and host
 * before it sends anything, and saveLookupImage chains it with decoding, scaling and writing.
 * Requests of both kinds share one HTTP client, whose transport is wrapped in guardTransport.
 */
#include "internal/lookup/lookup.h"

#include <boost/url/parse.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/base/percent.h"
#include "internal/base/text.h"
#include "internal/imaging/imaging.h"
#include "internal/netaccess/http.h"
#include "internal/itemimages/itemimages.h"

namespace cv::lookup {

const Error ErrBarcodeNotFound("barcode not found in any product database");

namespace {

// The image hosts are the sub-domains of these, never the bare domains.
constexpr std::string_view kImageDomains[] = {"openfoodfacts.org", "openproductsfacts.org", "openbeautyfacts.org"};

// lookupOne reads these same five keys; a new field has to be added in both places or it stays
// empty.
constexpr std::string_view kFields = "product_name,generic_name,brands,quantity,image_front_url";

// The byte before the domain has to be a dot with at least one byte ahead of it. For
// "evilopenfoodfacts.org" (21 bytes, domain 17) index 3 is "l", so it is refused; for
// "images.openfoodfacts.org" (24 bytes) index 6 is the dot.
bool allowedImageHost(std::string_view host) {
  for (std::string_view domain : kImageDomains) {
    if (host.size() > domain.size() + 1 && host.ends_with(domain) && host[host.size() - domain.size() - 1] == '.') {
      return true;
    }
  }
  return false;
}

// A text field of the product: absent or null reads as empty; another type is
// an answer this client cannot read.
Result<std::string> textField(const nlohmann::json& obj, std::string_view key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::string();
  if (!it->is_string()) return Fail(Errorf("decode product answer: {} is not text", key));
  return std::string(TrimSpace(it->get_ref<const std::string&>()));
}

// The host a redirect points at, or the host asked when it names none.
std::string redirectHost(const netaccess::Response& res, std::string_view asked) {
  auto u = boost::urls::parse_uri_reference(res.Get("Location"));
  if (u && u->has_authority()) return std::string(u->encoded_host());
  return std::string(asked);
}

Error hostNotAllowed(std::string_view host) { return Errorf("image host {} not allowed", Quote(host)); }

}  // namespace

struct Client::Impl {
  std::vector<Source> sources;
  netaccess::Client http;
  std::string user_agent;

  // The product, nothing for "not found", or the failure.
  Result<std::optional<Product>> lookupOne(const Context& ctx, const Source& src, std::string_view code) const {
    netaccess::Request req{
        .url = fmt::format("{}/api/v2/product/{}?fields={}", src.BaseURL, PercentEncode(code), kFields),
        .headers = {{"User-Agent", user_agent}},
        .max_response_body = kMaxAnswerBytes};
    auto res = http.Do(ctx, req);
    if (!res) return Fail(res.error());
    // A 404 is an answer, not a failure: it lets Lookup report "not found" even when other
    // databases fail.
    if (res->status == 404) return std::optional<Product>();
    if (res->status != 200) return Fail(Errorf("unexpected status {}", res->status));

    // Parsing without exceptions yields a discarded value on bad JSON, as when the body was cut at
    // kMaxAnswerBytes.
    auto doc = nlohmann::json::parse(res->body, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) return Fail(Error("decode product answer: not a JSON object"));
    // A missing or null status stays 0, which counts as not found below.
    int64_t status = 0;
    if (auto it = doc.find("status"); it != doc.end() && !it->is_null()) {
      if (!it->is_number_integer()) return Fail(Error("decode product answer: status is not an integer"));
      status = it->get<int64_t>();
    }
    nlohmann::json product = nlohmann::json::object();
    if (auto it = doc.find("product"); it != doc.end() && !it->is_null()) {
      if (!it->is_object()) return Fail(Error("decode product answer: product is not an object"));
      product = *it;
    }
    Product p{.Barcode = std::string(code), .Source = src.Name};
    // The fields are read before status is judged, so a field of the wrong type is a failure even
    // when status is 0.
    for (auto [key, out] : {std::pair{"product_name", &p.Name}, {"brands", &p.Brand}, {"quantity", &p.Quantity},
                            {"generic_name", &p.Description}, {"image_front_url", &p.ImageURL}}) {
      auto v = textField(product, key);
      if (!v) return Fail(v.error());
      *out = std::move(*v);
    }
    // A product known only by its generic name is no use as an item name.
    if (status != 1 || p.Name.empty()) return std::optional<Product>();
    return std::optional<Product>(std::move(p));
  }
};

std::vector<Source> DefaultSources() {
  return {{"Open Food Facts", "https://world.openfoodfacts.org"},
          {"Open Products Facts", "https://world.openproductsfacts.org"},
          {"Open Beauty Facts", "https://world.openbeautyfacts.org"}};
}

bool ValidBarcode(std::string_view code) {
  if (code.size() < 6 || code.size() > 14) return false;
  return std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; });
}

Client::Client(ClientOptions opts) {
  // Filled in first, then held through a pointer to const: copies of a Client share this one Impl.
  auto impl = std::make_shared<Impl>(Impl{
      .sources = std::move(opts.Sources),
      .http = netaccess::Client(std::make_shared<netaccess::guardTransport>(std::move(opts.Transport)), opts.Timeout),
      .user_agent = fmt::format("Corvane/0.1 ({})", opts.VendorSite)});
  impl_ = std::move(impl);
}

Client NewClient() { return Client(); }

Result<Product> Client::Lookup(const Context& ctx, std::string_view barcode) const {
  if (!ValidBarcode(barcode)) return Fail(Errorf("invalid barcode {}", Quote(barcode)));
  bool not_found = false;
  std::vector<Error> failures;
  std::string joined;
  // A source ends in one of three ways: a product returns at once, "not found" sets the flag, and
  // a failure is kept under the source's name while the next source is asked.
  for (const Source& src : impl_->sources) {
    auto got = impl_->lookupOne(ctx, src, barcode);
    if (!got) {
      Error e = Wrap(got.error(), src.Name);
      if (!joined.empty()) joined += '\n';
      joined += e.message();
      failures.push_back(std::move(e));
      continue;
    }
    if (*got) return std::move(**got);
    not_found = true;
  }
  // One "not found" outweighs the failures, and an empty source list counts as not found too.
  if (not_found || failures.empty()) return Fail(ErrBarcodeNotFound);
  // The errors go along with the joined text so that Is can still find a cause among them.
  return Fail(Errorw(std::move(joined), std::move(failures)));
}

Result<std::string> Client::FetchImage(const Context& ctx, std::string_view url) const {
  auto u = boost::urls::parse_uri(url);
  if (!u || u->scheme() != "https") return Fail(Error("image url must be https"));
  // encoded_host leaves the port out, so the check is on the name whatever the port.
  std::string host = std::string(u->encoded_host());
  if (!allowedImageHost(host)) return Fail(hostNotAllowed(host));
  netaccess::Request req{.url = std::string(url),
                         .headers = {{"User-Agent", impl_->user_agent}},
                         .max_response_body = kMaxImageBytes};
  auto res = impl_->http.Do(ctx, req);
  if (!res) return Fail(res.error());
  // A database must not be able to point the till at a host of its choosing.
  if (res->status >= 300 && res->status < 400) return Fail(hostNotAllowed(redirectHost(*res, host)));
  if (res->status != 200) return Fail(Errorf("unexpected status {}", res->status));
  return std::move(res->body);
}

Status saveLookupImage(const Context& ctx, const Client& client, std::string_view item_id, std::string_view url) {
  // The id becomes part of a path, so it is checked before a request is spent on it.
  if (!itemimages::ValidID(item_id)) return Fail(Errorf("invalid item id {}", Quote(item_id)));
  auto bytes = client.FetchImage(ctx, url);
  if (!bytes) return Fail(bytes.error());
  auto img = imaging::Decode(*bytes);
  if (!img) return Fail(img.error());
  imaging::Image thumb = imaging::DownscaleMaxEdge(std::move(*img), imaging::kThumbEdge);
  // Writing comes last, so a failed fetch or decode returns before the thumbnail file is touched.
  return imaging::WriteThumbPNG(thumb, itemimages::ItemThumbFile(item_id));
}

}  // namespace cv::lookup
