#pragma once
// Wires the phone card reader service to the reader links and the tender.

#include <memory>

namespace cv::readerlink {
class Service;
}
namespace cv::pages {
struct Deps;
struct FleetServices;
}

namespace cv::pages::start {

// The service, now the reader links' result sink and "reader.token" handler,
// the device-payment bridge's remote collector and the tender's
// Deps::ReaderPay; none without a database or reader links.
std::shared_ptr<readerlink::Service> wireReaderLink(Deps& deps, const FleetServices& links);

}  // namespace cv::pages::start
