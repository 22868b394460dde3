#pragma once
// Plain-text refusals in the request's language, and a message key's text in
// it. The client gets the route's message; an internal error's own text goes
// to the log only.

#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace cv::http {
class Request;
class ResponseWriter;
}  // namespace cv::http

namespace cv::pages {

// The text of a write that failed because the storage itself did (full,
// broken, busy), whatever the route: no guess at another cause.
inline constexpr std::string_view kStorageErrorKey = "common.error.storage";
// The message key for a failed write: kStorageErrorKey when the storage
// failed (db::IsStorageError), else the route's own key.
std::string_view writeErrorKey(const Error& err, std::string_view route_key);
// The status for a failed write a route answers in its own form (a
// fragment, a block): 507 when the disk is full (db::IsNoSpace), else 500.
int writeErrorStatus(const Error& err);

// The message key of a catalogue text the catalogue's rules refused (a name
// on more than one line or too long, a description or SKU too long); empty
// for any other error.
std::string_view catalogTextErrorKey(const Error& err);

// A write the full disk stopped (db::IsNoSpace): logs it and answers 507
// with the storage text (kStorageErrorKey) in the request's language, as the
// JSON envelope {"data":null,"error":{"code":"storage_full","message":…}} to
// a caller that sends or asks for JSON, else as plain text. False, with
// nothing written, for any other error.
bool answerIfNoSpace(http::ResponseWriter& w, http::Request& r, const Error& err, std::string_view component);
// The same for a page's own form (a full page, not a fragment): the error
// page with the storage text under 507, the envelope to a JSON caller.
bool answerPageIfNoSpace(http::ResponseWriter& w, http::Request& r, const Error& err, std::string_view component);
// Whether the request sends or asks for JSON.
bool jsonCaller(const http::Request& r);

// A setting that could not be stored: answerIfNoSpace for a full disk, else
// logs "settings: save <what>: <err>" and answers a plain 500 "could not save".
void CouldNotSave(http::ResponseWriter& w, http::Request& r, std::string_view what, const Error& err);

// The message key's text in the request's language.
std::string localizedText(http::Request& r, std::string_view message_key);

// The status with the message key translated for the request (text and a line feed).
void LocalizedError(http::ResponseWriter& w, http::Request& r, int status, std::string_view message_key);
// Logs "[component] err" (INFO below 500, ERROR from 500), then LocalizedError;
// a full disk is answered by answerIfNoSpace whatever the status.
void LogAndLocalizedError(http::ResponseWriter& w, http::Request& r, int status, std::string_view message_key,
                          std::string_view component, const Error& err);

}  // namespace cv::pages
