/*
 * Answers failed writes and refusals over HTTP, and sends the error's own text to the log. The
 * helpers that answer for an Error test for a full disk first, and that case ends in a 507
 * whatever the route asked for. The two that return bool report whether they wrote the answer:
 * after true the caller must return without writing more.
 */
#include "internal/pages/errors.h"

#include <fmt/format.h>

#include "catimport/catalogrules/catalogrules.h"
#include "internal/db/storage_error.h"
#include "internal/l10n/request_locale.h"
#include "internal/l10n/translate.h"
#include "internal/logging/logger.h"
#include "internal/render/render.h"
#include "platform/http/http.h"
#include "platform/http/json.h"

namespace cv::pages {

// The result may be route_key itself, so the text behind that view must outlive it.
std::string_view writeErrorKey(const Error& err, std::string_view route_key) {
  return db::IsStorageError(err) ? kStorageErrorKey : route_key;
}

// A storage failure other than a full disk, such as a busy database, gets the storage text from
// writeErrorKey but still a 500 here.
int writeErrorStatus(const Error& err) { return db::IsNoSpace(err) ? 507 : 500; }

std::string_view catalogTextErrorKey(const Error& err) {
  if (Is(err, catalogrules::ErrNameNotSingleLine)) return "common.error.name_invalid_characters";
  if (Is(err, catalogrules::ErrNameTooLong)) return "common.error.name_too_long";
  if (Is(err, catalogrules::ErrDescriptionTooLong)) return "common.error.description_too_long";
  if (Is(err, catalogrules::ErrCodeTooLong)) return "common.error.sku_too_long";
  return "";
}

std::string localizedText(http::Request& r, std::string_view message_key) {
  return l10n::T(l10n::RequestLocale(r), message_key).str();
}

void LocalizedError(http::ResponseWriter& w, http::Request& r, int status, std::string_view message_key) {
  http::PlainError(w, l10n::T(l10n::ResolveLocale(w, r), message_key).str(), status);
}

bool jsonCaller(const http::Request& r) {
  return r.header().Get("Accept").find("application/json") != std::string::npos ||
         r.header().Get("Content-Type").find("application/json") != std::string::npos;
}

bool answerIfNoSpace(http::ResponseWriter& w, http::Request& r, const Error& err, std::string_view component) {
  if (!db::IsNoSpace(err)) return false;
  logging::L().Errorf("[{}] the disk is full: {}", component, err);
  const std::string text = l10n::T(l10n::ResolveLocale(w, r), kStorageErrorKey).str();
  if (jsonCaller(r)) {
    http::WriteJSONError(w, 507, "storage_full", text);
  } else {
    http::PlainError(w, text, 507);
  }
  return true;
}

bool answerPageIfNoSpace(http::ResponseWriter& w, http::Request& r, const Error& err, std::string_view component) {
  if (!db::IsNoSpace(err)) return false;
  // Handed over before anything is logged or written here, since answerIfNoSpace does both for a
  // JSON caller.
  if (jsonCaller(r)) return answerIfNoSpace(w, r, err, component);
  render::RenderError(w, r, 507, kStorageErrorKey, Wrap(err, fmt::format("[{}] the disk is full", component)));
  return true;
}

void CouldNotSave(http::ResponseWriter& w, http::Request& r, std::string_view what, const Error& err) {
  if (answerIfNoSpace(w, r, err, "settings")) return;
  logging::L().Errorf("settings: save {}: {}", what, err);
  http::PlainError(w, "could not save", 500);
}

void LogAndLocalizedError(http::ResponseWriter& w, http::Request& r, int status, std::string_view message_key,
                          std::string_view component, const Error& err) {
  // The error outranks the status: a route that passes 400 with a full-disk error answers 507.
  if (answerIfNoSpace(w, r, err, component)) return;
  if (status < 500) {
    logging::L().Infof("[{}] {}", component, err);
  } else {
    logging::L().Errorf("[{}] {}", component, err);
  }
  LocalizedError(w, r, status, message_key);
}

}  // namespace cv::pages
