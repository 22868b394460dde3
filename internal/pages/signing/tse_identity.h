#pragma once
// A German shop's business identity, which its signing device is ordered
// under, as the first-run wizard asks for it, and the stored state of that
// order.

#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace cv {
class Context;
}
namespace cv::http {
class Values;
}

namespace cv::pages {
struct Deps;
}  // namespace cv::pages

namespace cv::pages::signing {


struct tseIdentity {
  std::string LegalName, OwnerName, TaxNumber, Address;
  bool empty() const { return LegalName.empty() && OwnerName.empty() && TaxNumber.empty() && Address.empty(); }
};

// A VAT id ("DE" and nine digits) or a tax number (10 to 13 digits with "/",
// "." or "-" between them); spaces and letter case do not count.
bool validGermanTaxNumber(std::string_view text);

// The four fields "tse_legal_name", "tse_owner_name", "tse_tax_number" and
// "tse_address", trimmed, for a German shop (nothing for any other), and the
// key refusing them: "setup.error.tse_identity_incomplete" when some but not
// all are filled, "setup.error.tse_identity_too_long" for one over 200
// bytes, "setup.error.tse_tax_number" for a tax number that is not one.
// The identity comes back with a key too, so the form can show it again.
struct tseIdentityForm {
  tseIdentity identity;
  std::string key;
};
tseIdentityForm parseTSEIdentityForm(std::string_view country, const http::Values& form);

struct tseProvisioningState {
  std::string Status, Country, Identity, ErrorCode;
};
// "fiscal.tse_provisioning_state": none when blank or without a status.
Result<std::optional<tseProvisioningState>> loadTSEProvisioningState(const Context& ctx, const Deps& deps);

}  // namespace cv::pages::signing
