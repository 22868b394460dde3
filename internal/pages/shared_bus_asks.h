#pragma once
// The process's one plug-in bus (eventbus::SharedBus) as the synchronous
// asks of the baskets and the receipts see it: the tax rate of a line
// (signing::pluginTaxRateAsker), the baskets' charge policy
// (salescreen::installChargePolicyAsker) and the receipt policy the printer
// configuration narrows to (papers::printerConfigDeps). Each asks the
// plug-ins the running till has subscribed; a test hands its asker a
// scripted bus instead. Safe from any thread.

#include <memory>

namespace cv::db {
class DB;
}
namespace cv::print {
class EventBus;
}

namespace cv::pages {

// The shared bus, with db attached to it as its registry and audit database.
// db absent: the bus of a till without plug-ins (print::NoPluginsBus), which
// nobody subscribes to.
std::shared_ptr<print::EventBus> SharedBusAsks(std::shared_ptr<db::DB> db);

}  // namespace cv::pages
