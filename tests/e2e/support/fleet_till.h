#pragma once
// Tills of a test: the real program on its own data folder and loopback
// port, with a browser-like client of it that keeps its session cookie, the
// first-run wizard done in one call, and reads of its database beside it.

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/db/db.h"
#include "tests/e2e/support/process.h"
#include "tests/support/eventually.h"

namespace cv::e2e {

// The country tile the first-run wizard is given: its country, currency and rate.
struct WizardTile {
  std::string country = "DE", currency = "EUR", rate = "19";
};

struct Reply {
  long status = 0;
  std::string body, headers;
  std::string Header(std::string_view name) const {
    std::string lower_name = ToLower(std::string(name)) + ":";
    std::istringstream in(headers);
    for (std::string line; std::getline(in, line);) {
      if (ToLower(line).starts_with(lower_name)) {
        std::string v = line.substr(lower_name.size());
        while (!v.empty() && (v.back() == '\r' || v.back() == ' ')) v.pop_back();
        while (!v.empty() && v.front() == ' ') v.erase(v.begin());
        return v;
      }
    }
    return "";
  }
  static std::string ToLower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  }
};

inline std::string Encode(std::initializer_list<std::pair<std::string, std::string>> fields) {
  std::string out;
  CURL* c = curl_easy_init();
  for (const auto& [k, v] : fields) {
    char* ek = curl_easy_escape(c, k.c_str(), static_cast<int>(k.size()));
    char* ev = curl_easy_escape(c, v.c_str(), static_cast<int>(v.size()));
    if (!out.empty()) out += "&";
    out += std::string(ek) + "=" + ev;
    curl_free(ek);
    curl_free(ev);
  }
  curl_easy_cleanup(c);
  return out;
}

// Where a till of a test runs: on loopback without LAN discovery, or in a
// network namespace of the test (ns) at the address ip, discovery on.
struct TillNet {
  std::string ns, ip = "127.0.0.1";
};

// One till of the test: the real program on its own data folder and port,
// and a browser-like client of it that keeps its session cookie.
class Till {
 public:
  explicit Till(std::string dir, TillNet net = {})
      : dir_(std::move(dir)), net_(std::move(net)), port_(FreeLoopbackPort()) {
    std::filesystem::create_directories(dir_);
  }
  ~Till() { Stop(); }

  // may_stop: the till is armed at a fault point it may reach before it
  // listens (a push it had waiting goes out first); then ending is no failure.
  void Start(bool may_stop = false) {
    // In a namespace of its own the till keeps its port when its address
    // moves; nothing outside the test's namespaces can reach it.
    const std::string listen = net_.ns.empty() ? Addr() : "0.0.0.0:" + std::to_string(port_);
    ProcessOptions opts{.env = {{"CV_DATA_DIR", dir_},
                                {"CV_LISTEN_ADDR", listen},
                                {"CV_OPEN_BROWSER", "0"},
                                {"CV_LAN_DISCOVERY", net_.ns.empty() ? "false" : "true"},
                                {"CV_LOG_LEVEL", "debug"}},
                        .cwd = dir_};
    opts.env.insert(Env.begin(), Env.end());
    const std::string program = Binary.empty() ? PosBinary() : Binary;
    if (!net_.ns.empty()) opts.args = {"netns", "exec", net_.ns, program};
    proc_ = std::make_unique<Process>(net_.ns.empty() ? program : "/usr/sbin/ip", opts);
    if (proc_->WaitForOutput("listening on " + listen, testsupport::kHangLimit)) return;
    if (may_stop && !Running()) return;
    FAIL() << proc_->Output();
  }
  // Ends the program at once, as a power cut would.
  void Kill() {
    if (!proc_) return;
    proc_->Signal(SIGKILL);
    // After the signal only the reaping matters.
    (void)proc_->Wait(testsupport::kHangLimit);
    output_ += proc_->Output();
    proc_.reset();
  }
  // Stops the program where it stands, as a till that hangs (its connections
  // stay open, nothing is read or answered), or lets it go on.
  void Freeze(bool frozen) {
    if (proc_) proc_->Signal(frozen ? SIGSTOP : SIGCONT);
  }
  // Asks the program to stop, as Stop does, and returns at once; Stop then
  // waits for it.
  void Terminate() {
    if (proc_) proc_->Signal(SIGTERM);
  }
  // Whether the program still runs (it may have stopped itself at a crash point).
  bool Running() { return proc_ && !proc_->Wait(std::chrono::milliseconds(0)); }
  // The till's address moved (the test changed it in the namespace).
  void Moved(std::string ip) { net_.ip = std::move(ip); }
  void Stop() {
    if (!proc_) return;
    proc_->Signal(SIGTERM);
    EXPECT_EQ(proc_->Wait(testsupport::kHangLimit), 0) << proc_->Output();
    output_ += proc_->Output();
    proc_.reset();
  }
  // The session cookie, swapped when one till serves several signed-in cashiers.
  std::string& Cookie() { return cookie_; }
  std::string Output() const { return output_ + (proc_ ? proc_->Output() : std::string()); }
  std::string Addr() const { return net_.ip + ":" + std::to_string(port_); }
  int Port() const { return port_; }
  std::string Base() const { return "http://" + Addr(); }
  std::string DB() const { return dir_ + "/corvane-pos.db"; }
  const std::string& Dir() const { return dir_; }
  std::map<std::string, std::string> Env;  // more of the program's environment
  std::string Binary;                      // the program to run, when not the built one

  // Over TLS the till's key is accepted whatever it is, as a joining till's first contact does.
  Reply Do(const std::string& method, const std::string& path, const std::string& form = "",
           std::vector<std::string> headers = {}, bool tls = false) {
    if (net_.ns.empty()) return DoHere(method, path, form, std::move(headers), tls);
    // From inside the till's namespace, on a thread of its own.
    Reply r;
    std::thread t([&] {
      int fd = ::open(("/run/netns/" + net_.ns).c_str(), O_RDONLY | O_CLOEXEC);
      bool in = fd >= 0 && ::setns(fd, CLONE_NEWNET) == 0;
      if (fd >= 0) ::close(fd);
      if (in) r = DoHere(method, path, form, headers, tls);
    });
    t.join();
    return r;
  }

  Reply DoHere(const std::string& method, const std::string& path, const std::string& form,
               std::vector<std::string> headers, bool tls) {
    // The test speaks as the till's own screen, on loopback also in a namespace.
    const std::string local = "127.0.0.1:" + std::to_string(port_);
    std::string url = (tls ? "https://" : "http://") + local + path;
    headers.push_back("Origin: http://" + local);
    if (!cookie_.empty()) headers.push_back("Cookie: " + cookie_);
    if (method == "POST") headers.push_back("Content-Type: application/x-www-form-urlencoded");
    Reply r = CurlDo(url, method, form, headers);
    std::smatch m;
    if (std::regex_search(r.headers, m, std::regex("Set-Cookie: (cv_session=[^;]+)", std::regex::icase))) {
      cookie_ = m[1].str();
    }
    return r;
  }

  // One request as given, any TLS key accepted, no proxy, within the hang limit.
  static Reply CurlDo(const std::string& url, const std::string& method, const std::string& body,
                      const std::vector<std::string>& headers) {
    Reply r;
    auto append = +[](char* p, size_t size, size_t n, void* out) {
      static_cast<std::string*>(out)->append(p, size * n);
      return size * n;
    };
    CURL* c = curl_easy_init();
    curl_slist* list = nullptr;
    for (const auto& h : headers) list = curl_slist_append(list, h.c_str());
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
    if (method == "POST") {
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    }
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 0L);
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(std::chrono::milliseconds(testsupport::kHangLimit).count()));
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, append);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &r.body);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, append);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &r.headers);
    if (curl_easy_perform(c) == CURLE_OK) curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &r.status);
    curl_slist_free_all(list);
    curl_easy_cleanup(c);
    return r;
  }

  // The first-run wizard, done: the shop's administrator is signed in.
  void SetUp(const std::string& shop, const std::string& till_name, const std::string& pin, const WizardTile& tile = {}) {
    Reply page = Do("GET", "/setup?lang=en");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(page.body, m, std::regex(R"re(name="setup_nonce" value="([0-9a-f]{32})")re")))
        << page.body;
    Reply done = Do("POST", "/api/setup",
                    Encode({{"setup_nonce", m[1].str()}, {"country", tile.country}, {"currency", tile.currency},
                            {"tax_rate_pct", tile.rate}, {"tax_inclusive", "on"}, {"currency_touched", "1"},
                            {"store_name", shop}, {"till_name", till_name}, {"shop_type", "retail"},
                            {"pin", pin}, {"pin_confirm", pin}}));
    ASSERT_EQ(done.status, 303) << done.body;
    ASSERT_FALSE(cookie_.empty());
  }

  // A statement on the till's database beside the running program.
  bool Exec(std::string_view sql) const {
    auto d = db::Open(DB());
    if (!d) return false;
    bool ok = (*d)->Exec(Context(), sql).has_value();
    (*d)->Close();
    return ok;
  }

  std::string Value(std::string_view sql) const {
    auto d = db::OpenReadOnly(DB());
    if (!d) return "(cannot open)";
    std::optional<std::string> v;
    auto st = (*d)->QueryRow(Context(), sql).Scan(v);
    (*d)->Close();
    return st ? v.value_or("(null)") : "(no row)";
  }

 private:
  std::string dir_;
  TillNet net_;
  int port_;
  std::unique_ptr<Process> proc_;
  std::string cookie_, output_;
};

inline std::string Unescape(std::string s) {
  for (auto [from, to] : {std::pair<std::string, std::string>{"&#43;", "+"}, {"&#61;", "="}, {"&amp;", "&"}}) {
    for (size_t at; (at = s.find(from)) != std::string::npos;) s.replace(at, from.size(), to);
  }
  return s;
}


// The enrol code a pairing code panel shows.
inline std::string PanelCode(const Reply& panel) {
  EXPECT_EQ(panel.status, 200) << panel.body;
  std::smatch m;
  EXPECT_TRUE(std::regex_search(panel.body, m, std::regex(R"re(data-testid="pairing-enrol-code">([^<]+)<)re")))
      << panel.body;
  return m.empty() ? "" : Unescape(m[1].str());
}

// The code the main till shows for a till to join it, at the address url
// (its own when empty); made by its manager for the till that replaces the
// till of that id, when replaces names one.
inline std::string JoinCode(Till& main, const std::string& url = "", const std::string& replaces = "") {
  return PanelCode(main.Do("POST", "/api/sync/enroll-token",
                           Encode({{"url", url.empty() ? "https://" + main.Addr() : url}, {"replaces", replaces}})));
}
// The id a joined till has in its shop now.
inline std::string TillIDOf(const Till& till) { return till.Value("SELECT value FROM settings WHERE key = 'sync.till_id'"); }

// A till joined by the main till's pairing code, through its restart.
inline void joinByCode(Till& main, Till& joining, const std::string& name, const std::string& url = "") {
  const std::string code = JoinCode(main, url);
  ASSERT_FALSE(code.empty());
  joining.Start();
  Reply joined = joining.Do("POST", "/api/setup/join", Encode({{"code", code}, {"name", name}}));
  ASSERT_EQ(joined.status, 200) << joined.body << joining.Output();
  joining.Stop();
  joining.Start();
  ASSERT_TRUE(testsupport::Eventually([&] { return joining.Output().find("replica identity applied") != std::string::npos; }))
      << joining.Output();
}

}  // namespace cv::e2e
