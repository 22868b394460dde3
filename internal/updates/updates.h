#pragma once
// The update check: which release is the newest, asked 30 s after start and
// then once a day, kept in memory as the process-wide update status; the
// release notes of the versions an offered release brings; and the version
// order the whole system compares versions by. The check only reads: it never
// downloads or installs a release. Everything here is safe from any thread.

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace cv::tasks {
class Group;
}
namespace cv::releasenotes {
struct Note;
}

namespace cv::updates {

// The result of the last successful check; the zero value means no update is known.
// Status::Problem of a releases address that is plain http to another machine.
inline constexpr std::string_view kPlainHTTPRefused = "plain_http_refused";

struct Status {
  bool Available = false;
  // Why the last check found no release: "plain_http_refused" when the
  // releases address is plain http to another machine; empty otherwise.
  std::string Problem;
  std::string Latest;    // without its "v"
  std::string URL;       // the release's web page
  std::string NotesURL;  // "release-notes.json" of the release when trusted, else empty
  // The release's signed checksums, which the notes' digest must appear in.
  std::string SumsURL, SigURL;
};

// "updates: no release notes for the offered version".
extern const Error ErrNoNotes;

// The build's version without "v".
std::string Running();
// Checks are allowed by "CV_UPDATE_CHECK" and the build's channel is "sideload" or "direct".
bool Enabled();
// The channel lets this build update itself in-app.
bool InAppChannel();
// Starts the check task (30 s, then every 24 h) in wg when Enabled.
void Start(const Context& ctx, tasks::Group& wg);
// One check now in the caller's task, whatever "CV_UPDATE_CHECK" says; answers Current.
Status CheckNow(const Context& ctx);
Status Current();
// Whether candidate a is newer than reference b (both without "v"); every
// version is newer than "dev" and than an empty reference.
bool Newer(std::string_view a, std::string_view b);
// x comes before y in natural order (digit runs compare as numbers).
bool naturalLess(std::string_view x, std::string_view y);
// "v" optional, then two to four dot-separated numbers.
bool IsReleaseVersion(std::string_view v);
// The notes after the running version up to the offered one, newest first;
// ErrNoNotes when there is nothing to show.
Result<std::vector<releasenotes::Note>> IncomingNotes(const Context& ctx, const Status& st, std::string_view locale,
                                                      std::string_view running);

// Automatic updates are on but this Linux install cannot apply them; the
// status bar reads it, the scheduler and the check route write it.
bool AutoUpdateStuck();
void SetAutoUpdateStuck(bool v);

// Tests: replaces the status, forgets the source in effect (read again from
// the environment on next use) and the notes cache.
void ResetForTest(Status st = {});

}  // namespace cv::updates
