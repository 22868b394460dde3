#pragma once
// Report-only content security policy: while the flag is on every answer
// carries a policy that blocks nothing, browsers report what it would have
// blocked to "/csp-report", and the till keeps up to 1000 distinct
// violations in memory for a manager to read. The store is safe from any
// thread; it is never persisted.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "internal/base/error.h"
#include "platform/http/response.h"

namespace cv::auth {
class Router;
}
namespace cv::http {
class Request;
}

namespace cv::pages {

inline constexpr std::string_view kCSPReportOnlyPolicy =
    "default-src 'self'; script-src 'self' 'report-sample' 'wasm-unsafe-eval'; object-src 'none'; "
    "base-uri 'none'; frame-ancestors 'self'; report-uri /csp-report";

struct cspViolation {
  std::string EffectiveDirective, BlockedURI, DocumentPath, SourceFile;
  int64_t Line = 0;
  auto key() const { return std::tie(EffectiveDirective, DocumentPath, BlockedURI, SourceFile, Line); }
  bool operator<(const cspViolation& o) const { return key() < o.key(); }
};

struct cspEntry {
  cspViolation V;
  std::string Sample;
  int64_t Count = 0;
};

class cspReportStore {
 public:
  explicit cspReportStore(size_t max = 1000) : max_(max) {}
  struct Added {
    bool stored = false;
    bool first_drop = false;
  };
  Added add(const std::string& sample, const cspViolation& v);
  // Sorted by directive, document, blocked address, source file and line.
  std::vector<cspEntry> snapshot() const;
  size_t capacity() const { return max_; }

 private:
  mutable std::mutex mu_;
  size_t max_;
  std::map<cspViolation, cspEntry> entries_;
  int64_t dropped_ = 0;
};

struct rawCSPViolation {
  std::string DocumentURI, EffectiveDirective, ViolatedDirective, BlockedURI, SourceFile, Sample, LineNumber;
  // The key fields and the sample, cleaned.
  std::pair<cspViolation, std::string> sanitize() const;
};

// media_type is lower-cased without parameters.
Result<std::vector<rawCSPViolation>> parseCSPReports(std::string_view media_type, std::string_view body);
// Invalid UTF-8 as U+FFFD, no control or line-separator characters, at most 256 characters.
std::string cspSanitize(std::string_view s);
std::string cspDocumentPath(std::string_view uri);

http::Handler cspReportOnlyMiddleware(http::Handler next);
void registerCSPReport(auth::Router& router, std::shared_ptr<cspReportStore> store,
                       std::function<bool(http::Request&)> can_read);

}  // namespace cv::pages
