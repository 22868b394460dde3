// The till's one port: plain HTTP and TLS side by side, the move off a busy
// port, the LAN certificate kept across restarts, and the orderly stop.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <signal.h>

#include <regex>

#include "internal/lantls/pin.h"
#include "tests/e2e/support/process.h"
#include "tests/support/curl_get.h"
#include "tests/support/files.h"
#include "tests/support/loopback_socket.h"
#include "tests/support/eventually.h"

namespace cv::e2e {
namespace {

using namespace std::chrono_literals;
using testsupport::CurlGet;
using testsupport::FileMode;
using testsupport::ReadFile;

// One data folder that can outlive several processes: a test keeps the Till and starts a new
// Process from Options() for each run.
class Till {
 public:
  // Members are initialised in declaration order, so tmp_ has to stay declared above data, whose
  // value is built from tmp_.path().
  explicit Till(const std::string& label) : tmp_(label), data(tmp_.path() + "/data") {}
  ProcessOptions Options(std::map<std::string, std::string> env = {}) const {
    // emplace leaves an existing key alone, so a CV_DATA_DIR passed in env wins over this folder.
    env.emplace("CV_DATA_DIR", data);
    return {.env = std::move(env), .cwd = tmp_.path()};
  }

 private:
  testsupport::TempDir tmp_;

 public:
  const std::string data;
};

// The port of the "listening on" line, 0 when none came within the limit.
int ListeningPort(Process& p) {
  if (!p.WaitForOutput("listening on ", testsupport::kHangLimit)) return 0;
  std::smatch m;
  // The match results hold iterators into this string, so it needs a name and must live until m[1]
  // has been read.
  std::string out = p.Output();
  if (!std::regex_search(out, m, std::regex("listening on 127\\.0\\.0\\.1:([0-9]+)"))) return 0;
  return std::stoi(m[1]);
}

std::string URL(std::string_view scheme, int port, std::string_view path = "/healthz") {
  return fmt::format("{}://127.0.0.1:{}{}", scheme, port, path);
}

// The pin of the certificate in a PEM file.
std::string PinOfFile(const std::string& path) {
  std::string pem = ReadFile(path);
  // The BIO reads from pem's own buffer without copying it, so pem must stay alive and unchanged
  // until the certificate is parsed.
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (!x) return {};
  // A null der tells i2d_X509 to allocate the buffer itself, which is why OPENSSL_free releases it
  // below, after the bytes are copied into d.
  unsigned char* der = nullptr;
  int len = i2d_X509(x, &der);
  X509_free(x);
  std::string d(reinterpret_cast<char*>(der), static_cast<size_t>(len));
  OPENSSL_free(der);
  return lantls::PinOf(d).value_or("");
}

TEST(Server, PlainAndTLSOnOnePortWithTheSameCertificateAfterARestart) {
  Till till("port");
  std::string pin, cert_pem;
  // The Till sits outside the loop and the Process inside it, so the second pass is a new process
  // on the files the first one left.
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run == 0 ? "first start" : "restart");
    Process p(PosBinary(), till.Options());
    int port = ListeningPort(p);
    ASSERT_GT(port, 0) << p.Output();
    EXPECT_NE(p.Output().find("[LAN TLS] serving TLS on the same port"), std::string::npos) << p.Output();
    if (run == 0) {
      EXPECT_EQ(FileMode(till.data + "/tls"), 0700u);
      EXPECT_EQ(FileMode(till.data + "/tls/key.pem"), 0600u);
      EXPECT_EQ(FileMode(till.data + "/tls/cert.pem"), 0600u);
      cert_pem = ReadFile(till.data + "/tls/cert.pem");
      // Taken on the first pass only; the restarted server's TLS is then checked against this same
      // pin.
      pin = PinOfFile(till.data + "/tls/cert.pem");
      // PinOfFile returns an empty string when it can't parse the PEM, and the test stops here in
      // that case.
      ASSERT_EQ(pin.size(), 64u);
    } else {
      EXPECT_EQ(ReadFile(till.data + "/tls/cert.pem"), cert_pem) << "the certificate is reused";
    }

    auto plain = CurlGet(URL("http", port));
    EXPECT_EQ(plain.status, 200) << plain.error;
    EXPECT_EQ(plain.body, "ok");
    // Checked by its pin only, as other tills check it.
    auto tls = CurlGet(URL("https", port), {.pin = pin, .offer_h2 = true});
    EXPECT_EQ(tls.status, 200) << tls.error;
    EXPECT_EQ(tls.body, "ok");
    // The client offered h2 as well, so ending on 1.1 shows the server's choice.
    EXPECT_EQ(tls.http_version, CURL_HTTP_VERSION_1_1) << "only http/1.1 is agreed";
    auto old = CurlGet(URL("https", port), {.tls12_only = true});
    EXPECT_NE(old.code, CURLE_OK) << "TLS 1.2 is refused";
    EXPECT_EQ(CurlGet(URL("http", port, "/nothing")).status, 303) << "every other page wants a sign-in";

    // The second start on the same folder shows the first released its lock.
    p.Signal(SIGINT);
    // Waiting for the exit matters as much as the code: the next pass opens the same folder.
    ASSERT_EQ(p.Wait(testsupport::kHangLimit), 0) << p.Output();
    EXPECT_NE(p.Output().find("shutting down HTTP server..."), std::string::npos) << p.Output();
    EXPECT_EQ(p.Output().find("still running"), std::string::npos) << "nothing overran its drain limit";
    EXPECT_NE(CurlGet(URL("http", port)).code, CURLE_OK) << "nothing listens after the stop";
  }
}

TEST(Server, ABusyPortMovesTheTillToTheNextFreeOne) {
  // Declared before the Process, so it is destroyed after it and the port stays taken for the
  // till's whole run.
  testsupport::HeldPort held;
  std::string busy = held.addr();

  Till till("busy");
  Process p(PosBinary(), till.Options({{"CV_LISTEN_ADDR", busy}}));
  int port = ListeningPort(p);
  ASSERT_GT(port, 0) << p.Output();
  EXPECT_NE(port, held.port());
  EXPECT_NE(p.Output().find(fmt::format("port {} was busy — listening on 127.0.0.1:{} instead", busy, port)),
            std::string::npos)
      << p.Output();
  EXPECT_EQ(CurlGet(URL("http", port)).body, "ok");
  // The other test stops the till with SIGINT; SIGTERM must also end in exit code 0.
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(testsupport::kHangLimit), 0) << p.Output();
}

}  // namespace
}  // namespace cv::e2e
