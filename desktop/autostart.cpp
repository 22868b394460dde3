/*
 * Turns the wanted setting into a file on disk: it finds the user's autostart folder and the path
 * of the running program, then either removes the entry or writes a new one. The program's path is
 * escaped in two ways, as a quoted command argument and as a plain string. The entry is replaced
 * through a temporary file and a rename, so a reader finds the old content or the new, not half of
 * it.
 */
#include "desktop/autostart.h"

#include <fcntl.h>
#include <limits.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "internal/base/oserror.h"
#include "internal/base/text.h"
#include "internal/paths/paths.h"

namespace cv::desktop {

namespace {

constexpr std::string_view kEntryName = "Corvane.desktop";

Result<std::string> autostartFolder() {
  // A relative or empty XDG_CONFIG_HOME is ignored, and the home folder decides instead.
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && xdg[0] == '/') return paths::Join({xdg, "autostart"});
  const char* home = std::getenv("HOME");
  std::string h = home && *home ? home : "";
  if (h.empty()) {
    if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) h = pw->pw_dir;
  }
  if (h.empty()) return Fail(Error("no home folder"));
  return paths::Join({h, ".config", "autostart"});
}

Result<std::string> executablePath() {
  char buf[PATH_MAX];
  // readlink adds no terminating zero, so the string is built from the returned length.
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return Fail(OSError("readlink", "/proc/self/exe", errno));
  return std::string(buf, static_cast<size_t>(n));
}

// A path as one quoted argument of an entry's Exec line, and as a plain
// string value: a path with control characters cannot be written safely.
Result<std::string> execArgument(std::string_view path) {
  std::string out = "\"";
  for (char c : path) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return Fail(Errorf("executable path {} cannot start from an autostart entry", Quote(path)));
    }
    // The quoting rule's backslash, itself escaped by the string rule.
    if (c == '\\') {
      out += "\\\\\\\\";
      continue;
    }
    // Two backslashes go before the character: the string rule turns them into one, which then
    // quotes the character. So $1 is written as \\$1.
    if (c == '"' || c == '`' || c == '$') out += "\\\\";
    // A percent sign starts a field code in an Exec line; doubled, it stands for itself.
    if (c == '%') out += '%';
    out += c;
  }
  return out + "\"";
}

std::string stringValue(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else {
      out += c;
    }
  }
  return out;
}

Status writeWhole(const std::string& target, std::string_view content) {
  // The temporary file lies in the target's own folder because rename cannot cross file systems.
  std::string tmp = paths::Join({paths::Dir(target), "cv-autostart-XXXXXX"});
  int fd = ::mkstemp(tmp.data());
  if (fd < 0) return Fail(OSError("create", tmp, errno));
  bool ok = true;
  for (std::string_view rest = content; ok && !rest.empty();) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) rest.remove_prefix(static_cast<size_t>(n));
  }
  int err = ok ? 0 : errno;
  // mkstemp creates the file with mode 0600.
  if (ok && ::fchmod(fd, 0644) != 0) {
    ok = false;
    err = errno;
  }
  if (ok && ::fsync(fd) != 0) {
    ok = false;
    err = errno;
  }
  // The descriptor is closed on failure too, but an earlier error is kept over one from close.
  if (::close(fd) != 0 && ok) {
    ok = false;
    err = errno;
  }
  if (ok && ::rename(tmp.c_str(), target.c_str()) != 0) {
    ok = false;
    err = errno;
  }
  if (!ok) {
    ::unlink(tmp.c_str());
    return Fail(OSError("write", target, err));
  }
  return Ok();
}

}  // namespace

Status reconcileStartupShortcut(std::string_view folder, bool wanted, std::string_view executable) {
  std::string entry = paths::Join({folder, kEntryName});
  if (!wanted) {
    // An entry that is already absent is what was asked for, so ENOENT counts as success.
    if (::unlink(entry.c_str()) != 0 && errno != ENOENT) {
      return Fail(Wrap(OSError("remove", entry, errno), "remove startup shortcut"));
    }
    return Ok();
  }
  if (auto st = paths::MkdirAll(folder, 0700); !st) return Fail(Wrap(st.error(), "create startup folder"));
  // This has to come before the Path line is built: stringValue lets control characters through,
  // and a newline there would start a new line in the entry. A refusal also leaves an older entry
  // as it was.
  auto exec = execArgument(executable);
  if (!exec) return Fail(exec.error());
  std::string content = "[Desktop Entry]\nType=Application\nName=Corvane\nExec=" + *exec +
                        "\nPath=" + stringValue(paths::Dir(executable)) + "\nTerminal=false\n";
  return writeWhole(entry, content);
}

Status reconcileAutostart(bool wanted) {
  auto folder = autostartFolder();
  if (!folder) return Fail(Wrap(folder.error(), "resolve Startup folder"));
  auto exe = executablePath();
  if (!exe) return Fail(Wrap(exe.error(), "resolve executable path"));
  return reconcileStartupShortcut(*folder, wanted, *exe);
}

}  // namespace cv::desktop
