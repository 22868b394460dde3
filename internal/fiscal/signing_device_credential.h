#pragma once
// The signing device's operational credential as the cloud hands it over: one
// JSON object kept in "<data>/fiscal/signing_device_credential.json" (folder
// 0700, file 0600), sealed at rest with the process's secret-settings key. It
// is a secret: never logged, never answered by any route. A plain file of an
// older till is still read, and sealed on that first read; a file that does
// not open (another key, damage) counts as no credential, so the cloud is
// asked again. A folder or a link in the file's place is refused, never
// followed.

#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace cv::fiscal {

class SigningDeviceCredentialStore {
 public:
  explicit SigningDeviceCredentialStore(std::string path) : path_(std::move(path)) {}
  const std::string& path() const { return path_; }

  // The path exists and is not a folder; any error counts as not existing.
  bool Exists() const;
  // The credential object's JSON text; an empty object (or none) is refused
  // and leaves the stored file as it was. Written beside the file and renamed
  // over it, so an interrupted save keeps the old one.
  Status Save(const Context& ctx, std::string_view credential_json) const;

  struct Loaded {
    std::string json;  // the object's text; empty for a file holding null
    bool found = false;
  };
  Result<Loaded> Load(const Context& ctx) const;

 private:
  std::string path_;
};

// The store of the data folder; a credential at the older place
// ("tse_operational_credential.json" of the same folder) is moved into
// place first.
SigningDeviceCredentialStore NewSigningDeviceCredentialStore();

}  // namespace cv::fiscal
