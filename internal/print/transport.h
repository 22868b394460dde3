#pragma once
// Printer destinations: a network printer reached over raw TCP (port 9100
// unless the address names another) or a character device. Each job opens its
// own connection or file and closes it; jobs to one destination wait for each
// other (dest_slots.h). Transports are small values, safe from any thread.

#include <memory>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/print/config.h"

namespace cv::print {

class Transport {
 public:
  virtual ~Transport() = default;
  // "network <addr>" or "device <path>".
  virtual std::string Describe() const = 0;
  // Sends the job's bytes; nothing is read back.
  virtual Status Print(const Context& ctx, std::string_view data) const = 0;
};

class networkTransport final : public Transport {
 public:
  explicit networkTransport(std::string addr) : addr_(std::move(addr)) {}
  std::string Describe() const override { return "network " + addr_; }
  // Dials with retries, then writes every byte before the context's deadline
  // (10 s when it has none).
  Status Print(const Context& ctx, std::string_view data) const override;
  const std::string& addr() const { return addr_; }

 private:
  std::string addr_;  // host:port
};

class deviceTransport final : public Transport {
 public:
  explicit deviceTransport(std::string path) : path_(std::move(path)) {}
  std::string Describe() const override { return "device " + path_; }
  // Only a character device outside the data folder is written to. The write
  // runs in a task of its own, so a hung device cannot hold the caller past
  // its context; the destination stays busy until the write returns.
  Status Print(const Context& ctx, std::string_view data) const override;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The transport of cfg's mode: none (and no error) for "" and "off"; an error
// for a blank device path or address, a network port outside 1 to 65535 and
// any other mode ("system" too: the print queue is no transport).
Result<std::unique_ptr<Transport>> NewTransport(const Config& cfg);

// The transport of one printer address (the kitchen's): a path beginning with
// "/" is a device, anything else a network printer; a blank address is none.
Result<std::unique_ptr<Transport>> TransportForAddress(std::string_view address);

}  // namespace cv::print
