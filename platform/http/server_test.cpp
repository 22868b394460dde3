// The server against real clients on a loopback port: framing, keep-alive,
// limits, deadlines, cancellation, hijacking and shutdown.
#include "platform/http/server.h"

#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/http/http.h"
#include "platform/http/json.h"
#include "platform/http/mux.h"
#include "platform/http/testserver_test.h"
#include "tests/support/eventually.h"

namespace cv::http {
namespace {

using namespace std::chrono_literals;
using testing::CurlClient;
using testing::RawClient;
using testing::TestServer;
using SteadyClock = std::chrono::steady_clock;

using testsupport::Eventually;

// A test handler's answer, whole or in parts. A failed write shows in what
// the test's client reads, which is what each test checks.
void Say(ResponseWriter& w, std::string_view text) { w.Write(text).Ignore("the test's client reads what arrived"); }
void Flushed(ResponseWriter& w) { w.Flush().Ignore("the test's client reads what arrived"); }

// A latch a test opens for its handlers.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  void Open() {
    std::lock_guard l(mu);
    open = true;
    cv.notify_all();
  }
  void Wait() {
    std::unique_lock l(mu);
    cv.wait(l, [&] { return open; });
  }
};

TEST(RateDeadline, GrowsWithTheByteCount) {
  auto t0 = SteadyClock::time_point{};
  struct Case {
    int64_t n;
    std::chrono::nanoseconds want;
  };
  for (auto c : std::vector<Case>{{0, 15s}, {262144, 47s}, {1 << 20, 143s}, {4096, 15500ms}}) {
    EXPECT_EQ(RateDeadline(t0, 15s, 8192, c.n) - t0, c.want) << c.n;
  }
  EXPECT_EQ(RateDeadline(t0, 0s, 0, 3) - t0, 3s) << "a rate of 0 counts as 1";
  EXPECT_EQ(RateDeadline(t0, 0s, 3, 1) - t0, 333333333ns);
}

TEST(Server, KeepAliveReusesTheConnectionAndSmallAnswersCarryALength) {
  TestServer ts([](ResponseWriter& w, Request& r) { Say(w, "hello " + r.path()); });
  CurlClient c;
  auto a = c.Do("GET", ts.url("/one"));
  auto b = c.Do("GET", ts.url("/two"));
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "hello /one");
  EXPECT_EQ(b.body, "hello /two");
  EXPECT_EQ(a.connects, 1);
  EXPECT_EQ(b.connects, 0) << "the second request reused the connection";
  EXPECT_NE(a.headers.find("Content-Length: 10\r\n"), std::string::npos) << a.headers;
  EXPECT_NE(a.headers.find("Content-Type: text/plain; charset=utf-8\r\n"), std::string::npos) << "sniffed";
  EXPECT_NE(a.headers.find("Date: "), std::string::npos);
}

TEST(Server, PipelinedRequestsAreAnsweredInOrder) {
  TestServer ts([](ResponseWriter& w, Request& r) { Say(w, r.path()); });
  RawClient rc(ts.port());
  rc.Send("GET /a HTTP/1.1\r\nHost: x\r\n\r\nGET /b HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  std::string out;
  ASSERT_TRUE(rc.ReadUntilClosed(out));
  size_t a = out.find("\r\n\r\n/a"), b = out.find("\r\n\r\n/b");
  EXPECT_NE(a, std::string::npos) << out;
  EXPECT_NE(b, std::string::npos) << out;
  EXPECT_LT(a, b);
}

TEST(Server, LargeAndFlushedAnswersAreChunkedAndHeadHasNoBody) {
  std::string big(100000, 'x');
  TestServer ts([&](ResponseWriter& w, Request& r) {
    if (r.path() == "/stream") {
      Say(w, "first");
      Flushed(w);
      Say(w, "second");
      return;
    }
    Say(w, big);
  });
  CurlClient c;
  auto get = c.Do("GET", ts.url("/big"));
  EXPECT_EQ(get.body, big);
  EXPECT_NE(get.headers.find("Transfer-Encoding: chunked"), std::string::npos);
  auto st = c.Do("GET", ts.url("/stream"));
  EXPECT_EQ(st.body, "firstsecond");

  // HEAD: the same header, no body, and the connection stays usable.
  RawClient rc(ts.port());
  rc.Send("HEAD /small HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string head = rc.ReadUntil("\r\n\r\n");
  EXPECT_NE(head.find("HTTP/1.1 200 OK"), std::string::npos);
  rc.Send("GET /stream HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  std::string rest;
  ASSERT_TRUE(rc.ReadUntilClosed(rest));
  EXPECT_EQ(rest.rfind("HTTP/1.1 200 OK", 0), 0u) << "no body bytes between the two answers: " << rest;
}

// An answer that fits the server's buffer goes out whole with its length, as
// does a longer one given whole with its length; any other longer one streams
// in chunks whose head waits for the first of them. A flushed head with no
// body yet still reaches the client at once.
TEST(Server, ShortAnswersGoWholeLongOnesStreamAndAFlushedHeadLeavesAtOnce) {
  struct Case {
    const char* name;
    size_t bytes;
    bool chunked;
  };
  const std::vector<Case> cases{{"a short answer", 3000, false}, {"a basket", 6000, true}, {"a page", 70000, true}};
  // Bodies given whole with their length, each with gates of its own: up to
  // the sale screen's size they are held for the handler's end, a bigger one
  // leaves as it is written.
  struct WholeCase {
    const char* name;
    size_t bytes;
    bool held;
    Gate wrote, ended;
  };
  std::array<WholeCase, 3> wholes{{{"a basket", 6000, true, {}, {}},
                                   {"a sale screen", 80000, true, {}, {}},
                                   {"a body over the held size", 300000, false, {}, {}}}};
  Gate flushed, release;
  TestServer ts([&](ResponseWriter& w, Request& r) {
    if (r.path().starts_with("/whole/")) {
      WholeCase& k = wholes.at(std::stoul(std::string(r.path().substr(7))));
      const std::string body = std::string(k.bytes, 'y') + "END";
      w.header().Set("Content-Length", std::to_string(body.size()));
      Say(w, body);
      k.wrote.Open();
      k.ended.Wait();
      return;
    }
    if (r.path() == "/wait") {
      w.header().Set("Content-Type", "text/event-stream");
      Flushed(w);
      flushed.Open();
      release.Wait();
      Say(w, "data: late\n\n");
      return;
    }
    Say(w, std::string(std::stoul(std::string(r.path().substr(1))), 'x'));
  });
  CurlClient c;
  for (const Case& k : cases) {
    auto got = c.Do("GET", ts.url("/" + std::to_string(k.bytes)));
    EXPECT_EQ(got.body.size(), k.bytes) << k.name;
    EXPECT_EQ(got.headers.find("Transfer-Encoding: chunked") != std::string::npos, k.chunked) << k.name;
    EXPECT_EQ(got.headers.find("Content-Length: " + std::to_string(k.bytes)) != std::string::npos, !k.chunked)
        << k.name;
  }
  // A body given whole with its length, over the buffer, waits for the
  // handler's end as a short answer does (what the handler does after it
  // comes before the client sees the answer), then leaves with its head and
  // that length, not chunked; over the held size it goes as it is written.
  for (size_t i = 0; i < wholes.size(); ++i) {
    WholeCase& k = wholes[i];
    RawClient whole(ts.port());
    whole.Send("GET /whole/" + std::to_string(i) + " HTTP/1.1\r\nHost: x\r\n\r\n");
    std::string got;
    if (k.held) {
      k.wrote.Wait();
      // A send on loopback is in the peer's socket when it returns.
      char byte = 0;
      EXPECT_LT(::recv(whole.fd(), &byte, 1, MSG_PEEK | MSG_DONTWAIT), 1) << k.name << ": sent before the handler ended";
      k.ended.Open();
      got = whole.ReadUntil("END");
    } else {
      got = whole.ReadUntil("END");  // while the handler still waits
      k.ended.Open();
    }
    EXPECT_NE(got.find("Content-Length: " + std::to_string(k.bytes + 3) + "\r\n"), std::string::npos)
        << k.name << ": " << got.substr(0, 200);
    EXPECT_EQ(got.find("Transfer-Encoding"), std::string::npos) << k.name;
    EXPECT_TRUE(got.ends_with(std::string(k.bytes, 'y') + "END")) << k.name;
  }
  RawClient rc(ts.port());
  rc.Send("GET /wait HTTP/1.1\r\nHost: x\r\n\r\n");
  flushed.Wait();
  EXPECT_NE(rc.ReadUntil("\r\n\r\n").find("text/event-stream"), std::string::npos);
  release.Open();
  EXPECT_NE(rc.ReadUntil("data: late").find("data: late"), std::string::npos);
}

// A HEAD answer is the GET's header without the body: the same sniffed or set
// type, the same length. Only a body streamed in chunks to a GET is framed
// otherwise; its HEAD gives the whole length instead.
TEST(Server, HeadCarriesTheHeadersOfTheGet) {
  const std::string big(100000, 'x');
  TestServer ts([&](ResponseWriter& w, Request& r) {
    if (r.path() == "/typed") w.header().Set("Content-Type", "application/json");
    if (r.path() == "/html") {
      Say(w, "<!DOCTYPE html><p>ok</p>");
    } else if (r.path() == "/big") {
      Say(w, big);
    } else {
      Say(w, r.path() == "/typed" ? "{}" : "12345");
    }
  });
  // The answer's header lines but Date and, when asked, the framing ones.
  auto head_of = [&](std::string_view method, std::string_view path, bool framing) {
    RawClient rc(ts.port());
    rc.Send(std::string(method) + " " + std::string(path) + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    std::string out = rc.ReadUntil("\r\n\r\n");
    std::vector<std::string> lines;
    for (size_t at = 0, end; (end = out.find("\r\n", at)) != std::string::npos && end > at; at = end + 2) {
      std::string line = out.substr(at, end - at);
      bool frame = line.starts_with("Content-Length:") || line.starts_with("Transfer-Encoding:");
      if (!line.starts_with("Date:") && (framing || !frame)) lines.push_back(line);
    }
    return lines;
  };
  struct Case {
    std::string path, type;
    bool same_framing;
  } cases[] = {
      {"/text", "text/plain; charset=utf-8", true},
      {"/html", "text/html; charset=utf-8", true},
      {"/typed", "application/json", true},
      {"/big", "text/plain; charset=utf-8", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto get = head_of("GET", c.path, c.same_framing);
    auto head = head_of("HEAD", c.path, c.same_framing);
    EXPECT_EQ(head, get);
    EXPECT_NE(std::find(get.begin(), get.end(), "Content-Type: " + c.type), get.end());
  }
  RawClient rc(ts.port());
  rc.Send("HEAD /big HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  std::string out;
  ASSERT_TRUE(rc.ReadUntilClosed(out));
  EXPECT_NE(out.find("Content-Length: 100000\r\n"), std::string::npos) << out;
  EXPECT_EQ(out.substr(out.size() - 4), "\r\n\r\n") << "nothing after the header";
}

TEST(Server, ChunkedUploadReachesTheHandlerWhole) {
  TestServer ts([](ResponseWriter& w, Request& r) {
    auto body = ReadAll(r.body());
    Say(w, body ? fmt::format("{} {} {}", r.content_length(), body->size(), body->substr(0, 5))
                       : body.error().message());
  });
  RawClient rc(ts.port());
  rc.Send("POST /up HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n");
  rc.Send("6\r\n world\r\n0\r\n\r\n");
  std::string out = rc.ReadUntil("-1 11 hello");
  EXPECT_NE(out.find("-1 11 hello"), std::string::npos) << out;

  // And through a real client that streams its upload.
  CurlClient c;
  std::string payload(300000, 'y');
  size_t off = 0;
  curl_easy_setopt(c.handle(), CURLOPT_URL, ts.url("/up").c_str());
  curl_easy_setopt(c.handle(), CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(c.handle(), CURLOPT_CUSTOMREQUEST, "POST");
  curl_easy_setopt(c.handle(), CURLOPT_READDATA, &off);
  static std::string* src;
  src = &payload;
  curl_easy_setopt(c.handle(), CURLOPT_READFUNCTION, +[](char* buf, size_t size, size_t n, void* ud) -> size_t {
    size_t& o = *static_cast<size_t*>(ud);
    size_t k = std::min(size * n, std::min<size_t>(7000, src->size() - o));
    std::memcpy(buf, src->data() + o, k);
    o += k;
    return k;
  });
  auto res = c.Perform();
  EXPECT_EQ(res.body, "-1 300000 yyyyy");
}

TEST(Server, ExpectContinueIsAnsweredWhenTheHandlerReads) {
  TestServer ts([](ResponseWriter& w, Request& r) {
    if (r.path() == "/ignore") {
      PlainError(w, "no", 403);
      return;
    }
    auto body = ReadAll(r.body());
    Say(w, body ? *body : std::string("error"));
  });
  {
    RawClient rc(ts.port());
    rc.Send("POST /read HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n");
    std::string first = rc.ReadUntil("\r\n\r\n");
    EXPECT_EQ(first, "HTTP/1.1 100 Continue\r\n\r\n");
    rc.Send("ping");
    EXPECT_NE(rc.ReadUntil("ping").find("200 OK"), std::string::npos);
  }
  {
    // A handler that never reads: no 100, the answer, and the connection closes
    // (the client may still be holding the body back).
    RawClient rc(ts.port());
    rc.Send("POST /ignore HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n");
    std::string out;
    ASSERT_TRUE(rc.ReadUntilClosed(out));
    EXPECT_EQ(out.rfind("HTTP/1.1 403 Forbidden", 0), 0u) << out;
    EXPECT_EQ(out.find("100 Continue"), std::string::npos);
  }
  {
    RawClient rc(ts.port());
    rc.Send("POST /read HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\nExpect: something-else\r\n\r\n");
    std::string out;
    ASSERT_TRUE(rc.ReadUntilClosed(out));
    EXPECT_EQ(out.rfind("HTTP/1.1 417", 0), 0u) << out;
  }
}

TEST(Server, MalformedRequestsAreRefusedBeforeAnyHandler) {
  std::atomic<int> calls{0};
  TestServer ts([&](ResponseWriter& w, Request& r) {
    ++calls;
    Say(w, r.path());
  });
  struct Case {
    std::string request;
    std::string want_prefix;
  };
  std::string huge = "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(70000, 'a') + "\r\n\r\n";
  const std::vector<Case> cases = {
      {huge, "HTTP/1.1 431 Request Header Fields Too Large"},
      {"GET /a/../b HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 400"},
      {"GET /a/%2e%2e/b HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 400"},
      {"GET /a/%2F..%2Fb HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 400"},
      {"GET //a HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 400"},
      {"GET /a%00 HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 400"},
      {"GET /a%zz HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 400"},
      {"GET / HTTP/1.1\r\n\r\n", "HTTP/1.1 400"},                            // no Host
      {"GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", "HTTP/1.1 400"},     // two Hosts
      {"GET / HTTP/1.1\r\nHost: x\r\nBad Name: v\r\n\r\n", "HTTP/1.1 400"},  // space in a field name
      {"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd", "HTTP/1.1 400"},
      {"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n", "HTTP/1.1 501"},
      {"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n", "HTTP/1.1 501"},
      // Chunked framing that is broken in what arrived with the header.
      {"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nhello\r\n0\r\n\r\n", "HTTP/1.1 400"},
      {"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n10000000000000000\r\nx\r\n0\r\n\r\n",
       "HTTP/1.1 400"},  // a size past 64 bits
      {"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhelloXX3\r\nabc\r\n0\r\n\r\n",
       "HTTP/1.1 400"},  // no line end after the data
      {"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n-1\r\n\r\n", "HTTP/1.1 400"},
      {"GARBAGE\r\n\r\n", "HTTP/1.1 400"},
  };
  for (const auto& c : cases) {
    RawClient rc(ts.port());
    rc.Send(c.request);
    std::string out;
    EXPECT_TRUE(rc.ReadUntilClosed(out)) << c.request.substr(0, 40);
    EXPECT_EQ(out.rfind(c.want_prefix, 0), 0u) << c.request.substr(0, 40) << " -> " << out;
  }
  EXPECT_EQ(calls.load(), 0);

  // Broken framing behind a good request on the same connection: the first is
  // answered, the second refused before its handler.
  RawClient rc(ts.port());
  rc.Send("POST /first HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n"
          "POST /second HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n;x\r\n\r\n");
  std::string out;
  EXPECT_TRUE(rc.ReadUntilClosed(out));
  EXPECT_EQ(out.rfind("HTTP/1.1 200 OK", 0), 0u) << out;
  EXPECT_NE(out.find("/first"), std::string::npos) << out;
  EXPECT_NE(out.find("HTTP/1.1 400 Bad Request"), std::string::npos) << out;
  EXPECT_EQ(calls.load(), 1);
}

// The server's end of rc's connection, among this process's descriptors.
int ServerSideOf(const RawClient& rc) {
  sockaddr_storage mine{}, theirs{};
  socklen_t len = sizeof mine;
  if (getsockname(rc.fd(), reinterpret_cast<sockaddr*>(&mine), &len) != 0) return -1;
  len = sizeof theirs;
  if (getpeername(rc.fd(), reinterpret_cast<sockaddr*>(&theirs), &len) != 0) return -1;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    int fd = std::atoi(e.path().filename().c_str());
    sockaddr_storage a{}, b{};
    socklen_t la = sizeof a, lb = sizeof b;
    if (fd == rc.fd() || getsockname(fd, reinterpret_cast<sockaddr*>(&a), &la) != 0 ||
        getpeername(fd, reinterpret_cast<sockaddr*>(&b), &lb) != 0) {
      continue;
    }
    if (la == len && lb == len && std::memcmp(&a, &theirs, len) == 0 && std::memcmp(&b, &mine, len) == 0) return fd;
  }
  return -1;
}

// Whether the server has taken every byte rc sent: none is left on the way
// nor unread in the server's receive queue.
bool ServerHasReadAll(const RawClient& rc, int server_fd) {
  int unsent = -1, unread = -1;
  return ioctl(rc.fd(), SIOCOUTQ, &unsent) == 0 && ioctl(server_fd, FIONREAD, &unread) == 0 && unsent == 0 &&
         unread == 0;
}

// A chunked body whose first size line comes in a later read than the head
// is checked before the handler runs: broken, it is refused 400 and the
// connection closes even for a handler that would never read the body.
TEST(Server, BrokenChunkFramingAfterTheHeadIsRefusedBeforeAnyHandler) {
  std::atomic<int> calls{0};
  TestServer ts([&](ResponseWriter& w, Request& r) {
    ++calls;
    if (r.path() == "/read") {
      auto body = ReadAll(r.body());
      Say(w, body ? "read " + *body : std::string("read failed"));
      return;
    }
    Say(w, "answered without the body");
  });
  struct Case {
    std::string name, path, later, want_prefix;
    int calls;
  };
  const std::vector<Case> cases = {
      {"size not hex", "/ignore", "zz\r\nhello\r\n0\r\n\r\n", "HTTP/1.1 400 Bad Request", 0},
      {"size past 64 bits", "/ignore", "10000000000000000\r\nx\r\n0\r\n\r\n", "HTTP/1.1 400 Bad Request", 0},
      {"negative size", "/ignore", "-1\r\n\r\n", "HTTP/1.1 400 Bad Request", 0},
      {"sound framing, read", "/read", "5\r\nhello\r\n0\r\n\r\n", "HTTP/1.1 200 OK", 1},
      {"sound framing, not read", "/ignore", "5\r\nhello\r\n0\r\n\r\n", "HTTP/1.1 200 OK", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient rc(ts.port());
    rc.Send("POST " + c.path + " HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n");
    int server_fd = -1;
    ASSERT_TRUE(Eventually([&] { return (server_fd = ServerSideOf(rc)) >= 0 && ServerHasReadAll(rc, server_fd); }));
    rc.Send(c.later);
    std::string out;
    EXPECT_TRUE(rc.ReadUntilClosed(out));
    EXPECT_EQ(out.rfind(c.want_prefix, 0), 0u) << out;
    EXPECT_EQ(calls.exchange(0), c.calls);
  }
  EXPECT_TRUE(Eventually([&] { return ts.server().OpenConnections() == 0; }));

  // A client that waits for 100 Continue before its body is not waited for.
  RawClient rc(ts.port());
  rc.Send("POST /read HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nExpect: 100-continue\r\n\r\n");
  EXPECT_EQ(rc.ReadUntil("\r\n\r\n"), "HTTP/1.1 100 Continue\r\n\r\n");
  rc.Send("5\r\nhello\r\n0\r\n\r\n");
  EXPECT_NE(rc.ReadUntil("read hello").find("200 OK"), std::string::npos);
}

// Framing that breaks further into a body the handler is reading: while
// nothing is answered, a handler that answers success anyway is overruled
// with 400; an error it answers itself is kept. Either way the connection closes.
TEST(Server, FramingThatBreaksWhileTheHandlerReadsIsNeverAnsweredAsASuccess) {
  Gate first;
  TestServer ts([&](ResponseWriter& w, Request& r) {
    char buf[5];
    // Only that the handler took its first bytes matters; the rest is read below.
    (void)r.body().Read(buf);
    first.Open();
    auto rest = ReadAll(r.body());
    if (r.path() == "/own-error" && !rest) return PlainError(w, "unreadable upload", 422);
    w.header().Set("Location", "/done");
    w.WriteHeader(303);
  });
  for (auto [path, want] : std::vector<std::pair<std::string, std::string>>{
           {"/ignores-error", "HTTP/1.1 400 Bad Request"}, {"/own-error", "HTTP/1.1 422"}}) {
    SCOPED_TRACE(path);
    {
      std::lock_guard l(first.mu);
      first.open = false;
    }
    RawClient rc(ts.port());
    rc.Send("POST " + path + " HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n");
    first.Wait();
    rc.Send("zz\r\n");
    std::string out;
    EXPECT_TRUE(rc.ReadUntilClosed(out));
    EXPECT_EQ(out.rfind(want, 0), 0u) << out;
    EXPECT_EQ(out.find("/done"), std::string::npos) << out;
  }
}

// What a chunked body holds back until its end arrives (the fields after the
// last chunk, a chunk-size line) is bounded as the head is: trailer fields
// count against the head's limit and are refused 431 past it, over any
// answer the handler chose, and a size line longer than a whole head is
// broken framing. Neither is waited for to its end.
TEST(Server, WhatAChunkedBodyHoldsBackIsBoundedAsTheHeadIs) {
  TestServer ts([](ResponseWriter& w, Request& r) {
    auto body = ReadAll(r.body());
    if (!body) return PlainError(w, "unreadable upload: " + body.error().message(), 422);
    Say(w, "read " + *body);
  });
  std::string fields;
  while (fields.size() < 256 << 10) fields += "X-Pad: " + std::string(100, 'p') + "\r\n";
  struct Case {
    std::string name, later, want_prefix, want_text;
  };
  const std::vector<Case> cases = {
      {"trailer fields within the limit", "0\r\nX-Sum: 1\r\n\r\n", "HTTP/1.1 200 OK", "read hello"},
      {"trailer fields past the limit, ended", "0\r\n" + fields + "\r\n", "HTTP/1.1 431", ""},
      {"trailer fields past the limit, never ended", "0\r\n" + fields, "HTTP/1.1 431", ""},
      {"trailer fields past the limit after a chunk", "3\r\n!!!\r\n0\r\n" + fields, "HTTP/1.1 431", ""},
      {"a size line longer than a head", "5;" + std::string(256 << 10, 'x'), "HTTP/1.1 422",
       "chunk size line too long"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient rc(ts.port());
    // The handler is reading the body when the rest comes.
    rc.Send("POST /up HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n");
    int server_fd = -1;
    ASSERT_TRUE(Eventually([&] { return (server_fd = ServerSideOf(rc)) >= 0 && ServerHasReadAll(rc, server_fd); }));
    rc.Send(c.later);
    const bool refused = c.want_prefix != "HTTP/1.1 200 OK";
    std::string out;
    if (refused) {
      EXPECT_TRUE(rc.ReadUntilClosed(out)) << "answered and closed without waiting for the body's end";
    } else {
      out = rc.ReadUntil(c.want_text);
    }
    EXPECT_EQ(out.rfind(c.want_prefix, 0), 0u) << out.substr(0, 300);
    EXPECT_NE(out.find(c.want_text), std::string::npos) << out.substr(0, 300);
    if (refused) {
      EXPECT_EQ(out.find("read hello"), std::string::npos) << "a refused body is not answered as read";
    }
  }

  // Under a small limit, the head and its trailer fields together: a whole
  // request that came in one piece is decided before its handler runs.
  std::atomic<int> calls{0};
  Limits small;
  small.max_header_bytes = 1024;
  TestServer tight(
      [&](ResponseWriter& w, Request& r) {
        ++calls;
        auto body = ReadAll(r.body());
        Say(w, body ? "read " + *body : "unread");
      },
      small);
  const std::string head = "POST /up HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n";
  for (auto [pad, want, want_calls] : std::vector<std::tuple<size_t, std::string, int>>{
           {800, "HTTP/1.1 200 OK", 1}, {1000, "HTTP/1.1 431", 0}}) {
    SCOPED_TRACE(pad);
    calls = 0;
    RawClient rc(tight.port());
    rc.Send(head + "X-Pad: " + std::string(pad, 'p') + "\r\n\r\n");
    std::string out = rc.ReadUntil("\r\n\r\n");
    EXPECT_EQ(out.rfind(want, 0), 0u) << out;
    EXPECT_EQ(calls.load(), want_calls);
  }
}

TEST(Server, SlowHeadersAndIdleConnectionsAreClosed) {
  Limits l;
  l.header_timeout = 200ms;
  l.idle_timeout = 300ms;
  TestServer ts([](ResponseWriter& w, Request&) { Say(w, "ok"); }, l);
  {
    RawClient rc(ts.port());
    rc.Send("GET / HTTP/1.1\r\nHost");  // never finished
    std::string out;
    EXPECT_TRUE(rc.ReadUntilClosed(out));
    EXPECT_EQ(out, "");
  }
  {
    RawClient rc(ts.port());
    rc.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_NE(rc.ReadUntil("ok").find("200 OK"), std::string::npos);
    std::string out;
    EXPECT_TRUE(rc.ReadUntilClosed(out)) << "closed after the idle timeout";
  }
  EXPECT_TRUE(Eventually([&] { return ts.server().OpenConnections() == 0; }));
}

// The routes as the application has them: a redirect and a page that take
// the request's context (as the sign-in check does), a JSON answer that does
// not, an error, a streamed answer and an upload whose body is cut short.
void FamilyRoutes(ResponseWriter& w, Request& r) {
  std::string_view p = r.path();
  if (p == "/redirect") {
    (void)r.context();  // asked for, it starts the watch for a client that goes away
    w.header().Set("Location", "/login");
    w.WriteHeader(303);
  } else if (p == "/page") {
    (void)r.context();  // asked for, it starts the watch for a client that goes away
    w.header().Set("Content-Type", "text/html; charset=utf-8");
    Say(w, "<!doctype html><title>Sign in</title>");
  } else if (p == "/api/status") {
    WriteJSON(w, 200, nlohmann::json{{"ok", true}});
  } else if (p == "/stream") {
    for (int i = 0; i < 3 && !r.context().Done(); ++i) {
      Say(w, "piece\n");
      Flushed(w);
    }
  } else if (p == "/upload") {
    auto body = ReadAll(r.body());
    if (!body) return PlainError(w, "bad body", 400);
    Say(w, "got " + std::to_string(body->size()));
  } else {
    PlainError(w, "not found", 404);
  }
}

// A client that half-closes after its request (scripts, health checkers, some
// proxies) has its connection closed once answered, whatever answered it. The
// idle timeout is far past the hang limit, so only that close can end the wait.
TEST(Server, EndOfInputAfterTheRequestClosesTheConnectionWhateverAnswered) {
  Limits l;
  l.idle_timeout = std::chrono::hours(1);
  l.header_timeout = std::chrono::hours(1);
  l.body_grace = std::chrono::hours(1);
  TestServer ts(FamilyRoutes, l);
  struct Case {
    std::string name, request, want_prefix;
  };
  const std::vector<Case> cases = {
      {"redirect", "GET /redirect HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 303 See Other"},
      {"page", "GET /page HTTP/1.1\r\nHost: x\r\nCookie: session=nobody\r\n\r\n", "HTTP/1.1 200 OK"},
      {"api", "GET /api/status HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200 OK"},
      {"4xx", "GET /nowhere HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 404 Not Found"},
      {"streamed", "GET /stream HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200 OK"},
      {"body cut short", "POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nonly ten..",
       "HTTP/1.1 400 Bad Request"},
      {"chunked body cut short", "POST /upload HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhel",
       "HTTP/1.1 400 Bad Request"},
      {"head cut short", "GET /page HTTP/1.1\r\nHost: x\r\nCook", ""},
      {"chunked head, no body", "POST /upload HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n", ""},
      {"two requests", "GET /redirect HTTP/1.1\r\nHost: x\r\n\r\nGET /page HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 303 See Other"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient rc(ts.port());
    rc.Send(c.request);
    ASSERT_EQ(::shutdown(rc.fd(), SHUT_WR), 0);
    std::string out;
    EXPECT_TRUE(rc.ReadUntilClosed(out)) << "still open: " << out;
    EXPECT_EQ(out.rfind(c.want_prefix, 0), 0u) << out;
  }
  EXPECT_TRUE(Eventually([&] { return ts.server().OpenConnections() == 0; }));
}

// Many such clients one after another leave nothing open behind them.
TEST(Server, HalfClosingClientsLeaveNoConnectionsBehind) {
  Limits l;
  l.idle_timeout = std::chrono::hours(1);
  TestServer ts(FamilyRoutes, l);
  constexpr int kClients = 1000, kInFlight = 8;
  std::atomic<int> next{0}, unanswered{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < kInFlight; ++t) {
    workers.emplace_back([&] {
      for (int i; (i = next++) < kClients;) {
        // Each client takes its whole answer and goes without waiting for the
        // server's close: only the server can notice that it is done.
        RawClient rc(ts.port());
        bool page = i % 2 == 0;
        rc.Send(page ? "GET /page HTTP/1.1\r\nHost: x\r\n\r\n" : "GET /redirect HTTP/1.1\r\nHost: x\r\n\r\n");
        ::shutdown(rc.fd(), SHUT_WR);
        std::string_view end = page ? "</title>" : "\r\n\r\n";
        if (rc.ReadUntil(end).find(end) == std::string::npos) ++unanswered;
      }
    });
  }
  for (auto& w : workers) w.join();
  EXPECT_EQ(unanswered.load(), 0);
  // Every client has gone: the server holds nothing past a moment's linger.
  EXPECT_TRUE(Eventually([&] { return ts.server().OpenConnections() == 0; }))
      << ts.server().OpenConnections() << " connections left open";
}

TEST(Server, AClientThatStallsMidBodyFailsTheHandlersRead) {
  Limits l;
  l.body_grace = 300ms;
  std::mutex mu;
  std::optional<Error> seen;
  TestServer ts(
      [&](ResponseWriter& w, Request& r) {
        auto body = ReadAll(r.body());
        std::lock_guard lock(mu);
        seen = body ? Error("no error") : body.error();
        PlainError(w, "read failed", 400);
      },
      l);
  RawClient rc(ts.port());
  rc.Send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n" + std::string(1000, 'a'));
  std::string out;
  ASSERT_TRUE(rc.ReadUntilClosed(out)) << "the connection is not reused after a failed body";
  EXPECT_EQ(out.rfind("HTTP/1.1 400", 0), 0u) << out;
  std::lock_guard lock(mu);
  ASSERT_TRUE(seen);
  EXPECT_TRUE(Is(*seen, ErrTimeout)) << seen->message();
}

TEST(Server, AClientThatStopsReadingFailsTheHandlersWrite) {
  Limits l;
  l.write_grace = 200ms;
  l.write_rate = 1 << 20;
  std::mutex mu;
  std::optional<Error> seen;
  Gate done;
  TestServer ts(
      [&](ResponseWriter& w, Request&) {
        std::string piece(1 << 20, 'z');
        for (int i = 0; i < 1000; ++i) {
          if (auto st = w.Write(piece); !st) {
            std::lock_guard lock(mu);
            seen = st.error();
            break;
          }
        }
        done.Open();
      },
      l);
  RawClient rc(ts.port());
  rc.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  done.Wait();
  std::lock_guard lock(mu);
  ASSERT_TRUE(seen);
  EXPECT_TRUE(Is(*seen, ErrTimeout)) << seen->message();
}

TEST(Server, TheRequestContextEndsWhenTheClientGoesAway) {
  Gate started, ended;
  std::atomic<bool> cancelled{false};
  TestServer ts([&](ResponseWriter& w, Request& r) {
    w.header().Set("Content-Type", "text/event-stream");
    Say(w, "data: hi\n\n");
    Flushed(w);
    started.Open();
    // An event stream that only waits: no write tells it the client left.
    while (!r.context().SleepFor(5s)) {
      if (r.context().Done()) break;
    }
    cancelled = r.context().Done();
    ended.Open();
  });
  RawClient rc(ts.port());
  rc.Send("GET /events HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_NE(rc.ReadUntil("data: hi").find("text/event-stream"), std::string::npos);
  started.Wait();
  rc.Close();
  ended.Wait();
  EXPECT_TRUE(cancelled.load());
  EXPECT_TRUE(Eventually([&] { return ts.server().RunningHandlers() == 0; }));
}

TEST(Server, TwoHundredOpenStreamsDoNotStopANormalRequest) {
  std::atomic<int> streaming{0};
  TestServer ts([&](ResponseWriter& w, Request& r) {
    if (r.path() == "/events") {
      Say(w, "data: open\n\n");
      Flushed(w);
      ++streaming;
      while (!r.context().Done()) r.context().SleepFor(10s);
      --streaming;
      return;
    }
    Say(w, "normal");
  });
  std::vector<std::unique_ptr<RawClient>> streams;
  for (int i = 0; i < 200; ++i) {
    streams.push_back(std::make_unique<RawClient>(ts.port()));
    streams.back()->Send("GET /events HTTP/1.1\r\nHost: x\r\n\r\n");
  }
  ASSERT_TRUE(Eventually([&] { return streaming.load() == 200; })) << streaming.load();
  CurlClient c;
  auto res = c.Do("GET", ts.url("/normal"));
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "normal");
  streams.clear();
  EXPECT_TRUE(Eventually([&] { return streaming.load() == 0; }));
}

TEST(Server, ShutdownLetsHandlersFinishThenCancelsStreams) {
  Gate quick_started, release_quick;
  std::atomic<bool> quick_finished{false}, stream_cancelled{false};
  std::atomic<int> streams{0};
  auto ts = std::make_unique<TestServer>([&](ResponseWriter& w, Request& r) {
    if (r.path() == "/plain") {
      Say(w, "plain");
      return;
    }
    if (r.path() == "/quick") {
      quick_started.Open();
      release_quick.Wait();
      Say(w, "finished");
      quick_finished = true;
      return;
    }
    Say(w, "data: x\n\n");
    Flushed(w);
    ++streams;
    while (!r.context().Done()) r.context().SleepFor(10s);
    stream_cancelled = true;
  });
  // Whatever happens below, the blocked handler is let go before the server is dropped.
  std::shared_ptr<void> release(nullptr, [&](void*) { release_quick.Open(); });
  RawClient idle(ts->port());
  idle.Send("GET /plain HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_NE(idle.ReadUntil("plain").find("200 OK"), std::string::npos);
  RawClient quick(ts->port()), stream(ts->port());
  quick.Send("GET /quick HTTP/1.1\r\nHost: x\r\n\r\n");
  stream.Send("GET /events HTTP/1.1\r\nHost: x\r\n\r\n");
  quick_started.Wait();
  ASSERT_TRUE(Eventually([&] { return streams.load() == 1; }));

  std::atomic<bool> returned{false};
  Status result;
  // The quick handler is let go as soon as the shutdown is seen under way, well
  // before the deadline that only the stream must run into.
  std::thread stopper([&] {
    result = ts->Stop(3s);
    returned = true;
  });
  std::string out;
  EXPECT_TRUE(idle.ReadUntilClosed(out)) << "the idle connection was closed at once";
  EXPECT_FALSE(returned.load()) << "Shutdown waits for running handlers";
  release_quick.Open();
  stopper.join();
  EXPECT_TRUE(quick_finished.load());
  EXPECT_TRUE(stream_cancelled.load()) << "the stream was cancelled at the deadline";
  EXPECT_EQ(ts->server().RunningHandlers(), 0) << "no handler runs once Shutdown returned";
  ASSERT_FALSE(result);
  EXPECT_TRUE(Is(result.error(), ErrDeadlineExceeded));
  EXPECT_TRUE(quick.ReadUntilClosed(out));
  EXPECT_NE(out.find("finished"), std::string::npos) << "the running request got its answer";
  EXPECT_NE(out.find("Connection: close"), std::string::npos) << out;
}

TEST(Server, ShutdownWithNothingRunningIsClean) {
  TestServer ts([](ResponseWriter& w, Request&) { Say(w, "ok"); });
  RawClient idle(ts.port());
  idle.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  idle.ReadUntil("ok");
  auto st = ts.Stop(2s);
  EXPECT_TRUE(st) << st.error().message();
  std::string out;
  EXPECT_TRUE(idle.ReadUntilClosed(out)) << "idle keep-alive connections are closed";
}

TEST(Server, HeaderValuesThatCouldSplitTheResponseAreRefused) {
  TestServer ts([](ResponseWriter& w, Request& r) {
    if (r.path() == "/header") w.header().Set("X-Echo", std::string(r.query().Get("v")));
    if (r.path() == "/cookie") SetCookie(w, Cookie{.name = "c", .value = std::string(r.query().Get("v"))});
    auto st = w.Write("body");
    if (!st) {
      EXPECT_TRUE(Is(st.error(), ErrHeaderRefused));
    }
  });
  CurlClient c;
  for (std::string path : {"/header", "/cookie"}) {
    for (std::string v : {"a%0d%0aSet-Cookie:%20evil=1", "a%0ab", "a%00b"}) {
      auto res = c.Do("GET", ts.url(path + "?v=" + v));
      EXPECT_EQ(res.status, 500) << path << " " << v;
      EXPECT_EQ(res.headers.find("evil"), std::string::npos);
      EXPECT_EQ(res.body, "Internal Server Error\n");
    }
    auto ok = c.Do("GET", ts.url(path + "?v=fine"));
    EXPECT_EQ(ok.status, 200);
  }
}

TEST(Server, HijackHandsTheConnectionOver) {
  TestServer ts([](ResponseWriter& w, Request&) {
    auto conn = w.Hijack();
    ASSERT_TRUE(conn) << conn.error().message();
    // The echoing client's reads tell what arrived.
    (void)(*conn)->Write("HTTP/1.1 101 Switching Protocols\r\nUpgrade: echo\r\nConnection: Upgrade\r\n\r\n");
    char buf[64];
    for (;;) {
      auto n = (*conn)->Read(buf);
      if (!n || *n == 0) break;
      // The echoing client's reads tell what arrived.
      (void)(*conn)->Write(std::string_view(buf, *n));
    }
    EXPECT_FALSE(w.Write("x")) << "the writer refuses once hijacked";
  });
  RawClient rc(ts.port());
  // The first bytes after the request arrive together with it: they must not be lost.
  rc.Send("GET /link HTTP/1.1\r\nHost: x\r\nUpgrade: echo\r\nConnection: Upgrade\r\n\r\nearly");
  EXPECT_NE(rc.ReadUntil("early").find("101 Switching Protocols"), std::string::npos);
  rc.Send("ping");
  EXPECT_EQ(rc.ReadUntil("ping"), "ping");
  rc.Close();
  EXPECT_TRUE(Eventually([&] { return ts.server().RunningHandlers() == 0; }));
}

// A read after one that took everything waits for the socket before it
// reads: it must still keep its deadline, return what arrives later, and
// end when the connection is closed under it.
TEST(StreamConn, AReadAfterADrainedOneWaitsForTheSocket) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  auto conn = NewStreamConn(NewTCPTransport(fds[0]), "", "pair");
  auto send = [&](std::string_view s) { ASSERT_EQ(::send(fds[1], s.data(), s.size(), 0), static_cast<ssize_t>(s.size())); };
  char buf[16];
  send("abc");
  auto n = conn->Read(buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string_view(buf, *n), "abc");

  conn->SetReadDeadline(SteadyClock::now() + 50ms);
  auto start = SteadyClock::now();
  auto late = conn->Read(buf);
  ASSERT_FALSE(late);
  EXPECT_TRUE(Is(late.error(), ErrTimeout)) << late.error().message();
  EXPECT_GE(SteadyClock::now() - start, 40ms);

  conn->SetReadDeadline(std::nullopt);
  std::thread later([&] {
    std::this_thread::sleep_for(30ms);
    send("0123456789abcdefXY");  // more than one read takes
  });
  n = conn->Read(buf);
  ASSERT_TRUE(n);
  std::string got(buf, *n);
  later.join();
  while (got.size() < 18) {
    n = conn->Read(buf);
    ASSERT_TRUE(n && *n > 0);
    got.append(buf, *n);
  }
  EXPECT_EQ(got, "0123456789abcdefXY");

  std::thread closer([&] {
    std::this_thread::sleep_for(30ms);
    conn->Close();
  });
  auto closed = conn->Read(buf);  // waits until the close, however late it comes
  closer.join();
  EXPECT_TRUE(!closed || *closed == 0);
  ::close(fds[1]);
}

// A write that may never wait goes out only while the other end has taken
// everything before it, and only when small.
TEST(StreamConn, AWriteIfTakenWaitsForNothing) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  auto conn = NewStreamConn(NewTCPTransport(fds[0]), "", "pair");
  auto wrote = [&](std::string_view s) {
    auto r = conn->WriteIfTaken(s);
    EXPECT_TRUE(r) << r.error().message();
    return r && *r;
  };
  auto drain = [&] {
    char buf[64];
    ssize_t n = ::recv(fds[1], buf, sizeof buf, MSG_DONTWAIT);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
  };
  EXPECT_TRUE(wrote("abc"));
  EXPECT_FALSE(wrote("de")) << "the other end has not taken abc yet";
  EXPECT_EQ(drain(), "abc");
  EXPECT_TRUE(wrote("de"));
  EXPECT_EQ(drain(), "de");
  EXPECT_FALSE(wrote(std::string(4096, 'x'))) << "too large to be sure it fits";
  EXPECT_EQ(drain(), "");
  conn->Close();
  EXPECT_FALSE(conn->WriteIfTaken("f"));
  ::close(fds[1]);
}

TEST(Server, ABodyLimitFailsTheReadAndClosesTheConnection) {
  TestServer ts([](ResponseWriter& w, Request& r) {
    r.LimitBody(10);
    auto body = ReadAll(r.body());
    if (!body && Is(body.error(), ErrBodyTooLarge)) {
      WriteJSONError(w, 413, "body_too_large", "request body too large");
      return;
    }
    Say(w, body ? *body : "?");
  });
  CurlClient c;
  auto small = c.Do("POST", ts.url("/"), "0123456789");
  EXPECT_EQ(small.body, "0123456789") << "a body exactly at the limit passes";
  RawClient rc(ts.port());
  rc.Send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 11\r\n\r\n0123456789A");
  std::string out;
  ASSERT_TRUE(rc.ReadUntilClosed(out));
  EXPECT_EQ(out.rfind("HTTP/1.1 413", 0), 0u) << out;
  EXPECT_NE(out.find("\r\n\r\n{\"data\":null,\"error\":{\"code\":\"body_too_large\",\"message\":\"request body too "
                     "large\"}}\n"),
            std::string::npos)
      << out;

  // A declared length past the limit is refused before a byte is read: the
  // answer comes while the client still holds back nearly all of its body.
  RawClient huge(ts.port());
  huge.Send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 214748364800\r\n\r\n01234");
  std::string refused;
  ASSERT_TRUE(huge.ReadUntilClosed(refused));
  EXPECT_EQ(refused.rfind("HTTP/1.1 413", 0), 0u) << refused;
  EXPECT_NE(refused.find("Connection: close\r\n"), std::string::npos) << refused;
}

// The tests' own client: a request without a body sends none, whatever the
// request before it on the same handle sent.
TEST(CurlClient, EachRequestSendsItsOwnBody) {
  TestServer ts([](ResponseWriter& w, Request& r) {
    auto body = ReadAll(r.body());
    Say(w, r.method() + " [" + (body ? *body : "?") + "]");
  });
  CurlClient c;
  {
    std::string first(64, 'q');
    EXPECT_EQ(c.Do("POST", ts.url("/"), first).body, "POST [" + first + "]");
  }
  EXPECT_EQ(c.Do("POST", ts.url("/")).body, "POST []");
  EXPECT_EQ(c.Do("DELETE", ts.url("/")).body, "DELETE []");
  EXPECT_EQ(c.Do("PUT", ts.url("/"), "x").body, "PUT [x]");
  EXPECT_EQ(c.Do("GET", ts.url("/")).body, "GET []");
}

TEST(Server, FormsQueryAndCookiesThroughTheRouter) {
  ServeMux mux;
  ASSERT_TRUE(mux.Handle("POST /form/{kind}", [](ResponseWriter& w, Request& r) {
    if (r.PathValue("kind") == "multi") {
      auto st = r.ParseMultipartForm(8);  // the file spills to a temporary file
      if (!st) return PlainError(w, st.error().message(), 400);
      auto f = r.FormFile("file");
      if (!f) return PlainError(w, f.error().message(), 400);
      auto rd = (*f)->Open();
      auto content = ReadAll(**rd);
      Say(w, fmt::format("{}|{}|{}|{}|{}", r.FormValue("name"), (*f)->filename, (*f)->size,
                                (*f)->temp_path ? "disk" : "memory", *content));
      return;
    }
    // Asked again and again, a plain form stays no multipart one and keeps its values.
    const std::string a = r.FormValue("a");
    const bool refused = !r.ParseMultipartForm(8) && !r.ParseMultipartForm(8);
    Say(w, fmt::format("{}|{}|{}|{}|{}", a, r.PostFormValue("q"), r.query().Get("q"), r.FormValue("a"),
                              refused ? "not multipart" : "multipart"));
  }));
  ASSERT_TRUE(mux.Handle("GET /cookie", [](ResponseWriter& w, Request& r) {
    SetCookie(w, Cookie{.name = "cv_session", .value = "abc", .path = "/", .max_age = 43200, .http_only = true,
                        .same_site = SameSite::kLax});
    Say(w, r.Cookie("cv_lang").value_or("none"));
  }));
  TestServer ts(mux.AsHandler());
  CurlClient c;
  auto form = c.Do("POST", ts.url("/form/plain?q=fromquery&a=2"), "a=1+2&q=x%26y",
                   {"Content-Type: application/x-www-form-urlencoded"});
  EXPECT_EQ(form.body, "1 2|x&y|fromquery|1 2|not multipart") << "body values come first";

  curl_mime* mime = curl_mime_init(c.handle());
  curl_mimepart* part = curl_mime_addpart(mime);
  curl_mime_name(part, "name");
  curl_mime_data(part, "Ada", CURL_ZERO_TERMINATED);
  part = curl_mime_addpart(mime);
  curl_mime_name(part, "file");
  curl_mime_filename(part, "C:\\Users\\x\\prices.csv");
  curl_mime_data(part, "sku,price\r\n--not-a-boundary\r\n1,2", CURL_ZERO_TERMINATED);
  curl_easy_setopt(c.handle(), CURLOPT_URL, ts.url("/form/multi").c_str());
  curl_easy_setopt(c.handle(), CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(c.handle(), CURLOPT_MIMEPOST, mime);
  auto multi = c.Perform();
  curl_mime_free(mime);
  EXPECT_EQ(multi.body, "Ada|prices.csv|32|disk|sku,price\r\n--not-a-boundary\r\n1,2");

  CurlClient c2;
  auto ck = c2.Do("GET", ts.url("/cookie"), {}, {"Cookie: a=1; cv_lang=\"fa|en|3\"; b=2"});
  EXPECT_EQ(ck.body, "fa|en|3");
  EXPECT_NE(ck.headers.find("Set-Cookie: cv_session=abc; Path=/; Max-Age=43200; HttpOnly; SameSite=Lax\r\n"),
            std::string::npos)
      << ck.headers;

  auto missing = c2.Do("GET", ts.url("/nowhere"));
  EXPECT_EQ(missing.status, 404);
  auto wrong = c2.Do("DELETE", ts.url("/cookie"));
  EXPECT_EQ(wrong.status, 405);
  EXPECT_NE(wrong.headers.find("Allow: GET, HEAD\r\n"), std::string::npos) << wrong.headers;
}

TEST(Server, AHandlerThatThrowsCostsOnlyItsConnection) {
  TestServer ts([](ResponseWriter& w, Request& r) {
    if (r.path() == "/boom") throw std::runtime_error("boom");
    if (r.path() == "/abort") {
      Say(w, "half an answer");
      throw AbortHandler{};
    }
    Say(w, "fine");
  });
  CurlClient c;
  auto boom = c.Do("GET", ts.url("/boom"));
  EXPECT_NE(boom.code, CURLE_OK) << "no answer for a failed handler";
  auto aborted = c.Do("GET", ts.url("/abort"));
  EXPECT_NE(aborted.code, CURLE_OK) << "a dropped response is not sent";
  auto fine = c.Do("GET", ts.url("/fine"));
  EXPECT_EQ(fine.body, "fine");
}

TEST(Server, ServesConnectionsHandedOverByAnotherListener) {
  TestServer ts([](ResponseWriter& w, Request&) { Say(w, "handed"); });
  auto l = Listener::Listen("127.0.0.1:0");
  ASSERT_TRUE(l);
  RawClient rc(l->port());
  int fd = ::accept4(l->fd(), nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(fd, 0);
  ts.server().ServeConn(NewTCPTransport(fd));
  rc.Send("GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  std::string out;
  ASSERT_TRUE(rc.ReadUntilClosed(out));
  EXPECT_NE(out.find("handed"), std::string::npos) << out;
}

// The thread a handler ran on, as text it can answer with.
std::string threadName() {
  std::ostringstream out;
  out << std::this_thread::get_id();
  return out.str();
}

// The warm-up of the first n loops, run and waited for: the threads it ran on.
std::vector<std::string> warmUp(TestServer& ts, size_t n) {
  std::mutex mu;
  std::vector<std::string> ran;
  EXPECT_TRUE(ts.server().RunOnFirstLoops(
      n,
      [&] {
        std::lock_guard l(mu);
        ran.push_back(threadName());
      },
      SteadyClock::now() + testsupport::kHangLimit));
  return ran;
}

// The thread each of n new connections, one after another, was served on.
std::vector<std::string> servedOn(TestServer& ts, int n) {
  std::vector<std::string> threads;
  for (int i = 0; i < n; ++i) {
    CurlClient c;
    auto got = c.Do("GET", ts.url("/"));
    EXPECT_EQ(got.status, 200);
    EXPECT_EQ(got.connects, 1);
    threads.push_back(got.body);
  }
  return threads;
}

TEST(Server, TheWarmUpRunsOnTheThreadsTheFirstConnectionsAreServedOn) {
  // Asked for more loops than the server has, every loop warms up.
  size_t loops = 0;
  {
    SCOPED_TRACE("every loop");
    TestServer ts([](ResponseWriter& w, Request&) { Say(w, threadName()); });
    auto ran = warmUp(ts, 4 * std::max(1u, std::thread::hardware_concurrency()) + 2);
    std::set<std::string> warmed(ran.begin(), ran.end());
    EXPECT_EQ(warmed.size(), ran.size()) << "once per loop, each on its own thread";
    loops = warmed.size();
    // New connections go round the loops: twice as many as there are loops
    // meet every one. A loop whose thread sat in a handler for a few
    // milliseconds (a busy machine) got one more, which no warm-up ran on: a
    // cold thread is one of those.
    std::set<std::string> cold;
    for (const std::string& t : servedOn(ts, 2 * static_cast<int>(loops) + 2)) {
      if (!warmed.contains(t)) cold.insert(t);
    }
    EXPECT_LE(cold.size(), static_cast<size_t>(ts.server().ThreadsStarted()) - loops) << "served on a cold thread";
  }
  ASSERT_GE(loops, 2u);
  {
    SCOPED_TRACE("the first two");
    TestServer ts([](ResponseWriter& w, Request&) { Say(w, threadName()); });
    auto ran = warmUp(ts, 2);
    ASSERT_EQ(ran.size(), 2u);
    std::set<std::string> warmed(ran.begin(), ran.end());
    auto threads = servedOn(ts, 2 * static_cast<int>(loops) + 2);
    EXPECT_EQ(std::set<std::string>(threads.begin(), threads.begin() + 2), warmed)
        << "the first connections land on the warmed loops";
    const auto cold = std::ranges::count_if(threads, [&](const std::string& t) { return !warmed.contains(t); });
    EXPECT_EQ(cold > 0, loops > 2) << "only the first two loops warmed up";
  }
}

TEST(Server, ALoopLateForTheWarmUpRunsItAfterTheDeadlineAndStillServes) {
  TestServer ts([](ResponseWriter& w, Request&) { Say(w, "served"); });
  Gate gate;
  std::atomic<int> late_ran{0};
  EXPECT_FALSE(ts.server().RunOnFirstLoops(
      std::thread::hardware_concurrency(),
      [&] {
        gate.Wait();
        ++late_ran;
      },
      SteadyClock::now() + 20ms))
      << "the loops were still held";
  gate.Open();
  std::atomic<int> second{0};
  // A loop runs what was posted to it in order: the second round's end means the first's.
  ASSERT_TRUE(ts.server().RunOnFirstLoops(std::thread::hardware_concurrency(), [&] { ++second; },
                                          SteadyClock::now() + testsupport::kHangLimit));
  EXPECT_EQ(late_ran.load(), second.load());
  CurlClient c;
  EXPECT_EQ(c.Do("GET", ts.url("/")).body, "served");
}

TEST(Listener, BindsAndNamesItsAddress) {
  auto any = Listener::Listen(":0");
  ASSERT_TRUE(any) << any.error().message();
  EXPECT_EQ(any->addr(), fmt::format("[::]:{}", any->port()));
  auto v4 = Listener::Listen("127.0.0.1:0");
  ASSERT_TRUE(v4);
  EXPECT_EQ(v4->addr(), fmt::format("127.0.0.1:{}", v4->port()));
  auto taken = Listener::Listen(v4->addr());
  EXPECT_FALSE(taken) << "the port is in use";
  EXPECT_FALSE(Listener::Listen("127.0.0.1"));
  EXPECT_FALSE(Listener::Listen("127.0.0.1:notaport"));
}

}  // namespace
}  // namespace cv::http
