#pragma once
// Wires the phone card reader service to the reader links and the tender.

#include <memory>

namespace cv::readerlink {
class Service;
}
namespace cv::pages {
struct Deps;
struct FleetServices;
struct SaleServices;
}

namespace cv::pages::start {

// The service, now the reader links' result sink and "reader.token" handler,
// the device-payment bridge's remote collector and the tender's
// SaleServices::ReaderPay; none without a database or reader links. The
// service's book of readers holds deps and sale, which must outlive it.
std::shared_ptr<readerlink::Service> wireReaderLink(const Deps& deps, const FleetServices& links, SaleServices& sale);

}  // namespace cv::pages::start
