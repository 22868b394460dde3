#pragma once
// Host module "cv": the only way a plug-in reaches the till. Every function
// takes pointers and lengths into the guest's memory and answers bytes by
// the out-buffer protocol (write what fits, return the full length). The
// functions hold nothing between calls; what a call may do lives in its
// HostState, made for that call alone.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/time.h"
#include "internal/eventbus/event.h"
#include "internal/wasmrt/publish_rules.h"

namespace cv::coreviews {
struct CoreViewSources;
}
namespace cv::db {
class DB;
}

namespace cv::plugins {
class ImportRowSink;
}

namespace cv::paybroker {
struct Binding;
}
namespace cv::pos {
using BrokerBinding = paybroker::Binding;
}

namespace cv::agentaction {
struct BoundOperator;
}

namespace cv::wasm {
struct HostModule;
class Memory;
}  // namespace cv::wasm

namespace cv::wasmrt {

struct EgressDialer;
struct HTTPStreams;
struct BlobHandles;
struct ItemImageHandles;

// Result codes of every host function.
inline constexpr int32_t kNotFound = -1;
inline constexpr int32_t kRefused = -2;
inline constexpr int32_t kHostFailure = -3;
inline constexpr int32_t kBadArgument = -4;
inline constexpr int32_t kOverLimit = -5;
inline constexpr int32_t kNoFreeHandle = -6;

// The lines a plug-in logs: cut at 4 KiB, 100 at once and 20 a second per
// plug-in; what is dropped is counted into the next line let through.
class LogLimiter {
 public:
  static constexpr size_t kMaxLine = 4096;
  LogLimiter() : bucket_(100, 20) {}
  // Whether to log now; dropped is how many were dropped before this one.
  bool Allow(const std::string& plugin, int64_t& dropped);
  void Forget(const std::string& plugin);

 private:
  RateLimiter bucket_;
  std::mutex mu_;
  std::map<std::string, int64_t> dropped_;
};

struct HostState {
  std::string pluginID;
  db::DB* db = nullptr;  // none: no host function but log_write does anything
  // What view queries read beyond the core views' own stores; none: those views fail.
  std::shared_ptr<const coreviews::CoreViewSources> views;
  Context ctx;
  int hop = 0;
  RateLimiter* publishRate = nullptr;
  LogLimiter* logRate = nullptr;
  std::vector<eventbus::Event> published;
  bool fileImport = false;  // parses a staged import file: reaches only its file, rows and the log
  // The rows of the import run this call answers; none outside an import run.
  std::shared_ptr<plugins::ImportRowSink> importSink;
  // A candidate module run before it is installed: it acts as nobody, so
  // every function but log_write is refused.
  bool dry = false;
  Time gateDeadline{};
  // The last http_request answer that did not fit, kept for the repeated call.
  std::string httpCacheReq;
  std::string httpCacheResp;
  // The call's streamed HTTP requests (made on first use) and their body
  // limit from the manifest (0 until first needed).
  std::shared_ptr<HTTPStreams> streams;
  int64_t httpBodyLimit = 0;
  // The call's open blob handles (made on first use; released with the
  // call) and its storage quota from the manifest (0 until first needed).
  std::shared_ptr<BlobHandles> blobs;
  int64_t blobQuotaBytes = 0;
  // The progress report of a long job call; none in any other call.
  std::function<Status(int percent, std::string message)> jobProgress;
  // view_query: calls made in this call, and the manifest facts it loads once.
  int viewCalls = 0;
  bool viewsLoaded = false;
  bool viewsOK = false;
  bool aiAgent = false;
  std::vector<std::string> viewsUsed;
  // The resolver and address rules of the call's network functions; null: the system's.
  const EgressDialer* egress = nullptr;
  // The call's item pictures (made on first use).
  std::shared_ptr<ItemImageHandles> itemImages;
  // The payment a payment step was dispatched for: what the payment
  // functions may act on. Unset in every other call.
  std::shared_ptr<const pos::BrokerBinding> binding;
  bool bound = false;
  // The operator an AI agent acts for: only in a hop-0 "ui.view.ask" or
  // "ui.action.ask", or a long job whose sign-in is checked at each use.
  std::shared_ptr<const agentaction::BoundOperator> op;
  bool operatorReadOnly = false;
  // The last action_propose answer that did not fit, with its request.
  std::string proposeKey, proposeOut;
  // The database's owner, for what outlives the call (a proposal's expiry).
  std::shared_ptr<db::DB> dbOwner;
};

// The operator of a call: none for relayed events, for a long job without a
// sign-in check, and for every event but the two ui asks.
std::shared_ptr<const agentaction::BoundOperator> AskOperatorFor(const Context& ctx, bool long_job,
                                                                const eventbus::Event& e);

const wasm::HostModule& CvHostModule();

// The out-buffer protocol: min(cap, size) bytes at ptr, the full size back;
// -4 when that range is outside the memory.
int32_t WriteGuest(wasm::Memory& mem, uint32_t ptr, uint32_t cap, std::string_view data);

}  // namespace cv::wasmrt
