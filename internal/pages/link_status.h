#pragma once
// The one word an additional till shows for its main till: "linked",
// "polling", "unreachable" (since a time, selling offline) or "rejoin" (its
// pairing is gone or refused), with a note when the two tills run different
// versions. Derived afresh for each request from a few settings and the
// in-memory state of the link client and the main-till watch; nothing goes
// over the network. The status bar's chip, the tills page and every control
// that locks while the main till is away read it. Safe from any thread.

#include <string>
#include <string_view>

#include "internal/base/time.h"
#include "internal/tilllink/client.h"

namespace cv {
class Context;
}

namespace cv::pages {

struct Deps;

// Everything the decision reads, gathered at one instant.
struct linkInputs {
  bool joined = false;
  bool unpaired = false;
  bool hasStatus = false;
  tilllink::ClientStatus status;
  bool watchUnreachable = false;
  std::string watchLastContact;
  std::string lastContactText;
  Time mainContact{};
  std::string ownVersion;
  std::string mainVersion;
  bool canInstall = false;
  Time now{};

  // Whether a contact came after the instant: the in-memory one when there
  // is one, else the text.
  bool heardAfter(std::string_view text, Time instant) const;
};

struct linkView {
  std::string State;   // "", "rejoin", "unreachable", "linked", "polling"
  std::string Since;   // RFC 3339, with "unreachable" only
  std::string Update;  // "", "update_following", "update_manual", "main_update_waiting"
  std::string Target;  // the main till's version without a leading "v", with a note only
  bool PluginsWaiting = false;
  bool operator==(const linkView&) const = default;
};

// "sync.bearer" or "sync.till_id" blank: the pairing is gone.
bool replicaUnpaired(const Context& ctx, const Deps& deps);
linkInputs linkInputsOf(const Context& ctx, const Deps& deps);
linkView deriveLinkView(const linkInputs& in);
linkView replicaLinkView(const Context& ctx, const Deps& deps);

// Whether the RFC 3339 text is after the instant cut to whole seconds; false when it does not parse.
bool contactAfter(std::string_view text, Time instant);
// Two to four numeric parts, an optional leading "v".
bool releaseVersion(std::string_view v);
std::string linkUpdateNote(std::string_view own, std::string_view main, bool can_install);

}  // namespace cv::pages
