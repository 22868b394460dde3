#pragma once
// The rows one import run collects from its plug-in. The run makes a sink
// for the entry's plug-in and binds it to the context of its ask; while that
// ask lasts, the plug-in's row submissions (host function
// "import_rows_submit") land here and nowhere else. The sink keeps to the
// run's limits: a submission past one of them stops the run's submissions for
// good, and the run reads that refusal after the ask. Thread-safe.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace cv::plugins {

inline constexpr size_t kImportRowsPerCall = 500;
inline constexpr size_t kImportRowsPerRun = 20000;
inline constexpr size_t kImportBytesPerRun = 33554432;

struct ImportRowLimits {
  size_t rows_per_call = kImportRowsPerCall;
  size_t rows_per_run = kImportRowsPerRun;
  size_t bytes_per_run = kImportBytesPerRun;  // of the submitted bodies
};

class ImportRowSink {
 public:
  // file_run: the plug-in parses a handed-over file and may reach nothing
  // but that file, its rows and the log while the ask lasts.
  ImportRowSink(std::string plugin, std::set<std::string, std::less<>> entities, bool file_run,
                ImportRowLimits limits = {});

  const std::string& PluginID() const { return plugin_; }
  bool FileRun() const { return file_run_; }

  // One submission {"entity": ..., "rows": [...]}: the number of rows taken;
  // -4 for a body that is empty, not one JSON object or without an entity;
  // -2 for an entity the run does not take (the run goes on); -5 once a
  // limit is passed, for this and every later submission.
  int32_t Submit(std::string_view body);
  // A submission whose body alone passes the run's byte limit: -5, and the
  // run's submissions stop.
  int32_t RefuseOversized();

  size_t Len() const;
  // The error that stopped the submissions, if one did.
  std::optional<Error> Refused() const;
  // The accepted rows of the entity as JSON texts, in submission order.
  std::vector<std::string> Rows(std::string_view entity) const;

 private:
  const std::string plugin_;
  const std::set<std::string, std::less<>> entities_;
  const bool file_run_;
  const ImportRowLimits limits_;
  int32_t refuseBytes();  // under mu_

  mutable std::mutex mu_;
  std::vector<std::pair<std::string, std::string>> rows_;  // entity, row
  size_t bytes_ = 0;
  std::optional<Error> refused_;
};

// Binds a sink to a fresh child of parent for as long as the scope lives; the
// child is cancelled when the scope ends.
class ImportRowSinkScope {
 public:
  ImportRowSinkScope(const Context& parent, std::shared_ptr<ImportRowSink> sink);
  ~ImportRowSinkScope();
  ImportRowSinkScope(const ImportRowSinkScope&) = delete;
  ImportRowSinkScope& operator=(const ImportRowSinkScope&) = delete;
  const Context& context() const { return ctx_; }

 private:
  Context ctx_;
  CancelFunc cancel_;
  std::stop_token key_;
};

// The sink bound to exactly this context (not to its parents or children), or null.
std::shared_ptr<ImportRowSink> ImportRowSinkFrom(const Context& ctx);

}  // namespace cv::plugins
