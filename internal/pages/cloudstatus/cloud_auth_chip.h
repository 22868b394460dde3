#pragma once
// Whether the cloud still accepts this till, as staff see it: the status
// bar's cloud sign-in chip and the registration states it reads (a cloud
// that refuses to register the till again until a time, or that refused its
// approval key). Selling never depends on any of it. Reads only; safe from
// any thread.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "internal/base/time.h"

namespace cv {
class Context;
}
namespace cv::enroll {
struct EnrolmentStatus;
}
namespace cv::auth {
class Router;
}

namespace cv::pages {
struct Deps;
}

namespace cv::pages::cloudstatus {

// Where the enrolment state and the agent's credential lock-out come from;
// the tests replace them, the program keeps enrolment's and the agent's own.
struct cloudAuthSources {
  std::function<enroll::EnrolmentStatus()> status;
  std::function<std::pair<bool, std::string>()> lockout;  // (locked out, last refusal code)
};
void setCloudAuthSourcesForTest(cloudAuthSources s);  // empty fields: the real ones
enroll::EnrolmentStatus CurrentEnrolment();
// The cloud sync agent stopped using the till's credential after a refusal.
bool cloudSignInLockedOut();

// "" when not locked out; "revoked" for "device_revoked"; else "repair" when
// the shop has an owner, "register" without one.
std::string cloudAuthChipVariant(bool locked_out, std::string_view code, bool has_owner);
// The cloud relayed that an owner account claimed the shop ("entitlement.claimed" is "true").
bool storeHasOwner(const Context& ctx, const Deps& deps);

// The time until which the cloud refuses to register this till again, while
// it holds no credential the cloud accepts.
std::optional<Time> registerBlocked(const Context& ctx, const Deps& deps);
// The cloud refused this till's approval key while it holds no credential.
bool registerKeyRefused(const Context& ctx, const Deps& deps);
// Registered but locked out, not revoked, in a shop without owner, and
// enrolment would let it reconnect from the settings page.
bool tillLockedOutAnonymous(const Context& ctx, const Deps& deps);
// Why this till cannot reconnect or start a new shop from the settings page,
// as a message key: a replica or a till whose identity is set in the
// environment, a till not registered, one the cloud still accepts, or one
// that must pair again (its shop has an owner, or it was removed). "" when
// tillLockedOutAnonymous holds.
std::string_view reconnectRefusalKey(const Context& ctx, const Deps& deps);

// The time in local time for the locale, isolated.
std::string blockedWhen(std::string_view locale, Time t);
std::string blockedHintText(std::string_view locale, Time t);

// "GET /ui/cloud-auth-chip".
void registerCloudAuthChip(auth::Router& router, const Deps& deps);

}  // namespace cv::pages::cloudstatus
