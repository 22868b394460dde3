#pragma once
// The data management card's API under "/api/data/": archiving the whole
// transaction history and restoring or purging those archives, finding and
// erasing a customer, listing and removing catalogue items never used, and
// handing a date range to an export plug-in. Every route needs
// "data_management"; the destructive ones also a manager's PIN typed for the
// act. Answers are the envelope {"data": {...}, "error": null} or
// {"data": null, "error": "text"}.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace cv {
class Context;
}
namespace cv::auth {
class Router;
}
namespace cv::http {
class Request;
class ResponseWriter;
}  // namespace cv::http

namespace cv::pages {

struct Deps;

// The envelope with {"message": message} or the message as the error.
Status dataAPIRespond(http::ResponseWriter& w, int status, bool ok, std::string_view message);
// The refusal envelope, the message as the error; a failed write is not told.
void dataAPIFail(http::ResponseWriter& w, int status, std::string_view message);
// The request's language among those the program offers, else the shop's default, else "en".
std::string pluginAskLocale(const http::Request& r);
// "cashier" or "kiosk" when that basket holds an item the clean-up would
// delete, else "". A scan of the baskets as they are now; the clean-up
// itself repeats it with the baskets held (see registerDataAPI).
Result<std::string> cleanupInLiveBasket(const Context& ctx, const Deps& deps, bool include_active);

// The export plug-ins as this API sees them. Until the plug-in runtime can
// be asked, there are none and an export answers "no export plugin installed".
struct ExportEntry {
  std::string PluginID, Key, Label;
  std::vector<std::string> Entities;
};
struct ExportPlugins {
  std::function<Result<std::vector<ExportEntry>>(const Context&)> Entries;
  // The plug-in's raw answer to the export request; none when it did not answer.
  std::function<Result<std::optional<std::string>>(const Context&, const ExportEntry&, const std::string& payload)> Ask;
};
void SetExportPlugins(ExportPlugins plugins);
// The export entries the plug-ins offer now; none while no plug-in is asked.
Result<std::vector<ExportEntry>> listExportEntries(const Context& ctx);

// The MIME type of a file name's extension ("" when none is known).
std::string exportContentType(std::string_view filename);
// The Content-Disposition of an attachment with that name: its last path
// element, quoted, with a UTF-8 filename* when it is not plain ASCII.
std::string exportContentDisposition(std::string_view filename);

void registerDataAPI(auth::Router& router, const Deps& deps);

}  // namespace cv::pages
