#pragma once
// The product look-up: asks the open product databases, one after another,
// what a barcode is (name, brand, pack size, description, front picture), and
// downloads the picture they name from their own image hosts only. Every
// request goes through the outbound guard, so a public demo till asks nobody.
//
// A Client keeps no per-request state: one is shared by every request task.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace cv::netaccess {
class Transport;
}

namespace cv::lookup {

struct Source {
  std::string Name;
  std::string BaseURL;  // scheme and host (and port), no trailing slash
};

// "Open Food Facts", "Open Products Facts", "Open Beauty Facts", in that order.
std::vector<Source> DefaultSources();

struct Product {
  std::string Barcode;
  std::string Name;
  std::string Brand;
  std::string Quantity;  // free text such as a pack size
  std::string Description;
  std::string ImageURL;
  std::string Source;  // the Name of the database that answered
  bool operator==(const Product&) const = default;
};

// "barcode not found in any product database"
extern const Error ErrBarcodeNotFound;

inline constexpr std::chrono::seconds kRequestTimeout{6};
inline constexpr size_t kMaxAnswerBytes = 1 << 20;     // of a database's answer
inline constexpr size_t kMaxImageBytes = 5 << 20;      // of a picture; the rest is not read
inline constexpr std::string_view kVendorSite = "https://corvane.com";

// 6 to 14 characters, all of them digits.
bool ValidBarcode(std::string_view code);

struct ClientOptions {
  std::vector<Source> Sources = DefaultSources();
  // For each request: connection, answer and body together.
  std::chrono::nanoseconds Timeout = kRequestTimeout;
  // Carries the requests behind the outbound guard; absent: the platform's.
  std::shared_ptr<netaccess::Transport> Transport;
  std::string VendorSite = std::string(kVendorSite);
};

class Client {
 public:
  explicit Client(ClientOptions opts = {});

  // The first database that knows the code answers. ErrBarcodeNotFound when
  // at least one said it does not (whatever the others did); otherwise every
  // database's failure, one per line.
  Result<Product> Lookup(const Context& ctx, std::string_view barcode) const;

  // The picture's bytes (at most kMaxImageBytes). Only https URLs on a
  // sub-domain of one of the three databases' domains are fetched; a redirect
  // is never followed and fails like a host outside that list.
  Result<std::string> FetchImage(const Context& ctx, std::string_view url) const;

 private:
  struct Impl;
  std::shared_ptr<const Impl> impl_;
};

// A client with the default sources, the 6 s limit and the outbound guard.
Client NewClient();

// Fetches the picture, decodes it (PNG or JPEG within the pixel limit),
// scales it to the thumbnail edge and writes it as the item's "thumb.png"
// under the data folder in one step: a failure anywhere leaves no file of it.
// The caller records the photo.
Status saveLookupImage(const Context& ctx, const Client& client, std::string_view item_id, std::string_view url);

}  // namespace cv::lookup
