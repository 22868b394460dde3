#pragma once
// The main till's end of the links of phones paired as card readers. Reader
// links share the till links' machinery, their configuration and their one
// connection limit (tills and readers together below MaxConns); a newer link
// of a reader replaces its older one (4001). Who may link is settled before
// ServeReader is called. What a phone sends is read strictly: unknown keys,
// trailing data and codes outside their patterns are refused. Thread-safe.

#include <map>
#include <memory>
#include <mutex>
#include <condition_variable>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/tilllink/peer.h"

namespace cv::http {
class Request;
class ResponseWriter;
}  // namespace cv::http
namespace cv::tilllink {
class Hub;
}

namespace cv::readerlink {

// What a phone reported of itself: "ready", "busy", "needs_setup" or
// "unavailable"; the reason "reader_busy", "reader_unreachable",
// "reader_needs_setup" or empty.
struct ReaderStatus {
  std::string State, Reason;
  bool operator==(const ReaderStatus&) const = default;
};

// The outcome of a collection as the phone sent it.
struct ReaderResult {
  std::string IdempotencyKey, Status, DeclineCode, Reason;
  bool operator==(const ReaderResult&) const = default;
};

// Receives the results phones send; ok false when the frame did not decode
// (Result then holds only the key read leniently, maybe empty).
class ReaderSink {
 public:
  virtual ~ReaderSink() = default;
  virtual void Deliver(tilllink::Peer& link, const ReaderResult& result, bool ok) = 0;
};

Result<ReaderResult> DecodeReaderResult(std::string_view payload);
Result<ReaderStatus> DecodeReaderStatus(std::string_view payload);
// The result's key when it reads and fits its pattern; "" otherwise.
std::string readerResultKey(std::string_view payload);

struct ReaderHubOptions {
  // The pin of this till's next LAN TLS key during a key change, or "".
  std::function<std::string()> NextPin;
};

class ReaderHub final : public tilllink::PeerHost {
 public:
  // tills: the till links whose limit reader links share.
  ReaderHub(std::shared_ptr<tilllink::Hub> tills, ReaderHubOptions opts = {});
  ~ReaderHub() override;

  // Serves an authenticated reader's link until it ends; 503 "too many links"
  // with "Retry-After" when the limit is reached.
  void ServeReader(http::ResponseWriter& w, http::Request& r, std::string_view reader_id);
  void ServeReaderConn(std::string_view reader_id, std::unique_ptr<tilllink::Conn> c);
  void HandleReader(std::string_view type, tilllink::RequestHandler h);
  void SetReaderSink(std::shared_ptr<ReaderSink> sink);
  // Ends the reader's link with 4003 "reader revoked" and forgets its status.
  void DisconnectReader(std::string_view reader_id);
  std::shared_ptr<tilllink::Peer> ReaderPeer(std::string_view reader_id) const;
  // The last status on the reader's live link (an empty state before its
  // first report); none when it is not linked.
  std::optional<ReaderStatus> ReaderState(std::string_view reader_id) const;
  int ReaderCount() const;
  // Ends every reader link (1001) and waits for them.
  void Close();

  // PeerHost
  void gotHello(tilllink::Peer&, std::string_view, const tilllink::Hello&) override {}
  void gotMessage(tilllink::Peer& p, const tilllink::Envelope& e) override;
  tilllink::RequestHandler handler(std::string_view type) override;
  std::optional<std::string> helloFor(const Context& ctx, std::string_view reader_id) override;
  bool oneWay(std::string_view type) override { return type == "reader.result" || type == "reader.status"; }

 private:
  bool admit(std::string_view reader_id) const;  // under mu_
  bool isLive(const tilllink::Peer& p) const;   // under mu_

  std::shared_ptr<tilllink::Hub> tills_;
  ReaderHubOptions opts_;
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<tilllink::Peer>, std::less<>> readers_;
  std::map<std::string, ReaderStatus, std::less<>> status_;
  std::map<std::string, tilllink::RequestHandler, std::less<>> handlers_;
  std::shared_ptr<ReaderSink> sink_;
  bool closed_ = false;
  int serving_ = 0;
  std::condition_variable wg_cv_;
};

}  // namespace cv::readerlink
