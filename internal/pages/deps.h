#pragma once
// The one record of shared dependencies that every page handler is given.
// Filled once at start, read-only afterwards; the pointees are safe from any
// thread.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/plugins/menu_plugin.h"

namespace cv {
class Context;
}
namespace cv::config {
struct Config;
}
namespace cv::db {
class DB;
}
namespace cv::settings {
class Store;
}
namespace cv::auth {
class Service;
}

namespace cv::pages {

struct Deps {
  const config::Config* Cfg = nullptr;
  std::shared_ptr<db::DB> Db;
  std::shared_ptr<settings::Store> Settings;  // may be absent
  std::shared_ptr<auth::Service> AuthSvc;     // the process's one
  // The plug-in menu entry of a key, from the plug-in manager (which guards
  // its own state); none when no manager is present.
  std::function<std::optional<plugins::MenuPlugin>(std::string_view key)> MenuPlugins;

  std::optional<plugins::MenuPlugin> MenuPluginByKey(std::string_view key) const {
    if (!MenuPlugins) return std::nullopt;
    return MenuPlugins(key);
  }

  // The main till's base URL ("sync.primary_url", trimmed) when this till
  // follows one; empty on a main or single till, without a settings store and
  // when the setting cannot be read.
  std::string SyncPrimaryURL(const Context& ctx) const;
};

}  // namespace cv::pages
