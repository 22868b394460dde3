#pragma once
// A read-only tree of files addressed by "/"-separated paths, for the readers
// that take a folder of the program's embedded files and, in their tests, a
// small tree of their own. Implementations are safe from any thread.

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace cv::assets {

class Tree {
 public:
  struct Entry {
    std::string name;
    bool dir = false;
  };
  virtual ~Tree() = default;
  // The entries directly in the folder, sorted by name; an error when there
  // is no such folder.
  virtual Result<std::vector<Entry>> ReadDir(std::string_view dir) const = 0;
  // The bytes of the file; an error when there is none.
  virtual Result<std::string> ReadFile(std::string_view path) const = 0;
};

// The program's embedded files ("help/en/sell.md").
const Tree& Embedded();

// A tree over path -> bytes; folders are the paths' prefixes.
class MapTree final : public Tree {
 public:
  explicit MapTree(std::map<std::string, std::string, std::less<>> files) : files_(std::move(files)) {}
  Result<std::vector<Entry>> ReadDir(std::string_view dir) const override;
  Result<std::string> ReadFile(std::string_view path) const override;

 private:
  std::map<std::string, std::string, std::less<>> files_;
};

}  // namespace cv::assets
