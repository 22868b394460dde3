/*
 * Runs the real responder and querier against each other over loopback UDP sockets. Each test
 * starts a responder on a port the system picks, reads that port back and gives it to browse as
 * the only peer. browse blocks until Browse returns: at a short time-out where nothing is
 * expected, otherwise some time after the first answer. In the last test the drop counter tells a
 * refused question from a lost one.
 */
#include "internal/discovery/mdns_udp.h"

#include <gtest/gtest.h>

#include <thread>

#include "internal/base/context.h"
#include "internal/discovery/mdns_wire.h"
#include "tests/support/eventually.h"

namespace cv::discovery {
namespace {

using namespace std::chrono_literals;

const MDNSZone kZone{.instance = "t-1",
                     .service = "_corvane-sync._tcp",
                     .host = "t-1.local.",
                     .port = 8080,
                     .ipv4 = {"192.168.1.20", "10.1.2.3"},
                     .txt = {"v=1", "name=Corner", "id=t-1", "link=1"}};

// Announcements go to a loopback port nobody reads, never to the network.
MDNSTransport responderOnLoopback() { return {.listen = "127.0.0.1:0", .peers = {"127.0.0.1:9"}}; }

// With no time-out given the browse waits (up to a hang limit) for its
// first answer and a second more, to see that nothing is delivered twice.
std::vector<MDNSAnswer> browse(MDNSTransport t, std::string service, std::chrono::milliseconds timeout = 0ms) {
  std::vector<MDNSAnswer> got;
  auto b = NewUDPBrowser(std::move(t));
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread stopper;
  Status st = b->Browse(ctx, {.service = service, .timeout = timeout > 0ms ? timeout : testsupport::kHangLimit},
                        [&](MDNSAnswer a) {
                          got.push_back(std::move(a));
                          // Only the first answer starts the thread: assigning to a std::thread
                          // that is still joinable would end the process.
                          if (timeout == 0ms && got.size() == 1) {
                            stopper = std::thread([c = cancel] { std::this_thread::sleep_for(1500ms);
                              c();
                            });
                          }
                        });
  // Without an answer there is no thread to join; with one, destroying it unjoined would end the
  // process.
  if (stopper.joinable()) stopper.join();
  EXPECT_TRUE(st) << st.error().message();
  return got;
}

TEST(MDNSUDP, AQueryFindsTheResponderAndNothingElse) {
  auto r = StartResponder(kZone, responderOnLoopback());
  ASSERT_TRUE(r) << r.error().message();
  const std::string at = "127.0.0.1:" + std::to_string((*r)->port());

  auto found = browse({.peers = {at}}, "_corvane-sync._tcp");
  ASSERT_EQ(found.size(), 1u) << "asked twice, delivered once";
  EXPECT_EQ(found[0].full_name, "t-1._corvane-sync._tcp.local.");
  EXPECT_EQ(found[0].host_name, "t-1.local.");
  EXPECT_EQ(found[0].ipv4, "10.1.2.3") << "the last address record of the host";
  EXPECT_EQ(found[0].port, 8080);
  EXPECT_EQ(found[0].txt, kZone.txt);

  EXPECT_TRUE(browse({.peers = {at}}, "_pdl-datastream._tcp", 500ms).empty()) << "another service is not answered";
  languard::Network elsewhere{.addr = *languard::IP::Parse("10.0.0.0"), .bits = 8};
  EXPECT_TRUE(browse({.peers = {at}, .networks = {elsewhere}}, "_corvane-sync._tcp", 500ms).empty())
      << "answers from outside the networks read are dropped";
  EXPECT_TRUE((*r)->Shutdown());
}

TEST(MDNSUDP, AQuestionFromAForeignNetworkIsNotAnswered) {
  languard::Network elsewhere{.addr = *languard::IP::Parse("10.0.0.0"), .bits = 8};
  MDNSTransport t = responderOnLoopback();
  t.networks = {elsewhere};
  auto r = StartResponder(kZone, t);
  ASSERT_TRUE(r) << r.error().message();
  // The counter covers the whole process and is not reset, so only its growth counts; a repeated
  // question may add more than one.
  uint64_t before = mdns::DroppedPackets();
  EXPECT_TRUE(browse({.peers = {"127.0.0.1:" + std::to_string((*r)->port())}}, "_corvane-sync._tcp", 1500ms).empty());
  EXPECT_GE(mdns::DroppedPackets() - before, 1u) << "the question was counted as dropped";
}

}  // namespace
}  // namespace cv::discovery
