// The release archive on disk: its digest, its extraction into the stage
// folder, moving files and folders into place, and running a program with a
// time limit.
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>

#include "internal/base/oserror.h"
#include "internal/base/sha256.h"
#include "internal/base/text.h"
#include "internal/selfupdate/internal.h"

extern char** environ;

namespace cv::selfupdate {

namespace fs = std::filesystem;

namespace {

constexpr size_t kBlock = 256 << 10;

Status copyInto(const std::string& from, const std::string& to) {
  int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return Fail(OSError("open", from, errno));
  int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
  if (out < 0) {
    int err = errno;
    ::close(in);
    return Fail(OSError("open", to, err));
  }
  std::unique_ptr<char[]> buf(new char[kBlock]);
  Status st = Ok();
  // A full disk takes part of a write without an error and refuses the rest
  // with ENOSPC on the next one: each block is written to its end, so the
  // error reported is the write's own, never an errno left by an earlier
  // call (the rename's "invalid cross-device link").
  auto writeAll = [&](const char* p, size_t left) -> int {
    while (left > 0) {
      ssize_t w = ::write(out, p, left);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return errno;
      if (w == 0) return ENOSPC;
      p += w;
      left -= static_cast<size_t>(w);
    }
    return 0;
  };
  for (;;) {
    ssize_t n = ::read(in, buf.get(), kBlock);
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) break;
    if (n < 0) {
      st = Fail(OSError("read", from, errno));
      break;
    }
    if (int err = writeAll(buf.get(), static_cast<size_t>(n)); err != 0) {
      st = Fail(err == ENOSPC ? Errorw(OSError("copy", to, err).message(), {ErrNoRoomForUpdate})
                              : OSError("copy", to, err));
      break;
    }
  }
  ::close(in);
  if (::close(out) != 0 && st) st = Fail(OSError("close", to, errno));
  // Half a program is never left where a start could find it.
  if (!st) ::unlink(to.c_str());
  return st;
}

}  // namespace

Status verifySHA256(const std::string& path, std::string_view want) {
  auto got = FileSHA256Hex(path);
  if (!got) return Fail(got.error());
  if (*got != want) return Fail(Errorf("checksum mismatch: got {} want {}", *got, want));
  return Ok();
}

Result<EntryTarget> archiveEntryTarget(const std::string& dest, std::string_view name, bool is_dir) {
  auto unsafe = [&] { return Fail(Errorf("unsafe path in archive: {}", name)); };
  // Names are taken only as plain relative paths: an absolute name or a
  // parent step anywhere is refused, whatever it would resolve to.
  if (name.empty() || name.front() == '/' || name.find('\\') != std::string_view::npos) return unsafe();
  for (auto seg : Split(name, '/')) {
    if (seg == "..") return unsafe();
  }
  fs::path base = fs::path(dest).lexically_normal();
  fs::path target = (base / fs::path(name)).lexically_normal();
  std::string t = target.string(), b = base.string();
  while (t.size() > 1 && t.back() == '/') t.pop_back();
  while (b.size() > 1 && b.back() == '/') b.pop_back();
  if (t == b) {
    if (is_dir) return EntryTarget{.path = t, .skip = true};
    return unsafe();
  }
  if (!t.starts_with(b + "/")) return unsafe();
  return EntryTarget{.path = t};
}

Status extractTarGz(const std::string& archive, const std::string& dest) {
  std::unique_ptr<struct archive, decltype(&archive_read_free)> a(archive_read_new(), archive_read_free);
  archive_read_support_filter_gzip(a.get());
  archive_read_support_format_tar(a.get());
  if (archive_read_open_filename(a.get(), archive.c_str(), kBlock) != ARCHIVE_OK) {
    return Fail(Errorf("open {}: {}", archive, archive_error_string(a.get())));
  }
  std::unique_ptr<char[]> buf(new char[kBlock]);
  uint64_t total = 0;
  for (;;) {
    archive_entry* e = nullptr;
    int rc = archive_read_next_header(a.get(), &e);
    if (rc == ARCHIVE_EOF) return Ok();
    if (rc < ARCHIVE_WARN) return Fail(Errorf("read archive: {}", archive_error_string(a.get())));
    const char* raw = archive_entry_pathname(e);
    std::string name = raw ? raw : "";
    auto type = archive_entry_filetype(e);
    bool is_dir = type == AE_IFDIR;
    // Links and devices are passed over: they could point anywhere.
    if ((type != AE_IFREG && !is_dir) || archive_entry_hardlink(e) != nullptr) continue;
    auto target = archiveEntryTarget(dest, name, is_dir);
    if (!target) return Fail(target.error());
    if (target->skip) continue;
    std::error_code ec;
    if (is_dir) {
      fs::create_directories(target->path, ec);
      if (ec) return Fail(Errorf("mkdir {}: {}", target->path, ec.message()));
      continue;
    }
    fs::create_directories(fs::path(target->path).parent_path(), ec);
    if (ec) return Fail(Errorf("mkdir {}: {}", target->path, ec.message()));
    // The low nine bits only: no set-id or sticky bit comes out of an archive.
    mode_t mode = archive_entry_perm(e) & 0777;
    int fd = ::open(target->path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd < 0) return Fail(OSError("create", target->path, errno));
    uint64_t written = 0;
    Status st = Ok();
    for (;;) {
      la_ssize_t n = archive_read_data(a.get(), buf.get(), kBlock);
      if (n == 0) break;
      if (n < 0) {
        st = Fail(Errorf("read {}: {}", name, archive_error_string(a.get())));
        break;
      }
      written += static_cast<uint64_t>(n);
      total += static_cast<uint64_t>(n);
      if (written > kMaxEntry) {
        st = Fail(Errorf("archive entry {} exceeds the {}-byte extraction limit", name, kMaxEntry));
        break;
      }
      if (total > kMaxExtracted) {
        st = Fail(Errorf("archive exceeds the {}-byte extraction limit", kMaxExtracted));
        break;
      }
      if (::write(fd, buf.get(), static_cast<size_t>(n)) != n) {
        st = Fail(OSError("write", target->path, errno));
        break;
      }
    }
    if (::close(fd) != 0 && st) st = Fail(OSError("close", target->path, errno));
    if (!st) return st;
  }
}

Status moveFile(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) == 0) return Ok();
  return copyInto(from, to);
}

Status moveDir(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) == 0) return Ok();
  std::error_code ec;
  fs::create_directories(to, ec);
  if (ec) return Fail(Errorf("mkdir {}: {}", to, ec.message()));
  std::vector<fs::path> entries;
  for (auto it = fs::recursive_directory_iterator(from, ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    entries.push_back(it->path());
  }
  if (ec) return Fail(Errorf("walk {}: {}", from, ec.message()));
  std::sort(entries.begin(), entries.end());
  for (const auto& p : entries) {
    fs::path rel = fs::relative(p, from, ec);
    std::string dst = (fs::path(to) / rel).string();
    if (fs::is_directory(fs::symlink_status(p, ec))) {
      fs::create_directories(dst, ec);
      if (ec) return Fail(Errorf("mkdir {}: {}", dst, ec.message()));
    } else if (auto st = moveFile(p.string(), dst); !st) {
      return st;
    }
  }
  return Ok();
}

RunResult runCapture(const std::string& program, const std::vector<std::string>& args, std::chrono::milliseconds limit) {
  RunResult r;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    r.err = OSError("pipe", program, errno);
    return r;
  }
  std::vector<std::string> argv_s{program};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : argv_s) argv.push_back(s.data());
  argv.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[1], 1);
    int devnull = ::open("/dev/null", O_RDWR);
    if (devnull >= 0) {
      ::dup2(devnull, 0);
      ::dup2(devnull, 2);
    }
    ::execve(program.c_str(), argv.data(), environ);
    ::_exit(127);
  }
  ::close(fds[1]);
  if (pid < 0) {
    r.err = OSError("fork", program, errno);
    ::close(fds[0]);
    return r;
  }
  auto deadline = std::chrono::steady_clock::now() + limit;
  bool open = true;
  int status = 0;
  bool exited = false;
  char buf[4096];
  while (!exited) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      r.timed_out = true;
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      break;
    }
    if (open) {
      pollfd p{fds[0], POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 100))) > 0) {
        ssize_t n = ::read(fds[0], buf, sizeof buf);
        if (n > 0 && r.out.size() < (64 << 10)) r.out.append(buf, static_cast<size_t>(n));
        if (n <= 0) open = false;
      }
    } else {
      ::usleep(20000);
    }
    exited = ::waitpid(pid, &status, WNOHANG) == pid;
  }
  // What the program wrote before it ended, at most a second more.
  for (auto until = std::chrono::steady_clock::now() + 1s; open && std::chrono::steady_clock::now() < until;) {
    pollfd p{fds[0], POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    if (r.out.size() < (64 << 10)) r.out.append(buf, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  if (r.timed_out) return r;
  if (WIFEXITED(status) && WEXITSTATUS(status) == 127) {
    r.err = Error(fmt::format("exit status 127 (cannot run {})", program));
  } else if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
    r.err = Error(fmt::format("exit status {}", WEXITSTATUS(status)));
  } else if (WIFSIGNALED(status)) {
    r.err = Error(fmt::format("signal: {}", strsignal(WTERMSIG(status))));
  }
  return r;
}

}  // namespace cv::selfupdate
