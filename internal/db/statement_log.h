#pragma once
// The statements a piece of work asks of the books, whichever threads it
// runs on: for tests that judge what a request reads (the query plans of
// its statements) when the request is served on the server's own threads.

#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace cv::db {

// The statement texts every connection this package opened prepares or
// takes from its cache while the log lives, each once, in the order first
// asked. Logs do not nest (a second one replaces the first until it goes).
// Thread-safe.
class StatementLog {
 public:
  StatementLog();
  ~StatementLog();
  StatementLog(const StatementLog&) = delete;
  StatementLog& operator=(const StatementLog&) = delete;
  std::vector<std::string> Texts() const;
  // Called by the connections for each statement asked.
  void Note(std::string_view sql);

 private:
  mutable std::mutex mu_;
  std::vector<std::string> texts_;
  std::unordered_set<std::string> seen_;
};

}  // namespace cv::db
