// Public address and connectivity against loopback stand-ins (no root needed).
#include <gtest/gtest.h>

#include <chrono>

#include "network/echo_fixture.h"
#include "network/netutil.h"

namespace zelto {
namespace {

using namespace zelto::testing;
using Clock = std::chrono::steady_clock;

// Elapsed wall time in seconds as a double, for the time-out bounds below.
double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

struct PublicIpCase {
  const char* what;
  // Each path goes to the server with the same index, so at most three paths fit.
  std::vector<std::string> paths;  // one per service, in order
  std::optional<std::string> expected;
};

class PublicIp : public ::testing::TestWithParam<PublicIpCase> {
 protected:
  // Each service answers with an address of its own, so the answer tells which one spoke.
  static void SetUpTestSuite() {
    // Created once for the whole suite; server i answers "198.51.100.(i+1)", so the expected
    // address names the service that was accepted.
    for (int i = 0; i < 3; ++i) servers[i] = new EchoServer("198.51.100." + std::to_string(i + 1));
  }
  static void TearDownTestSuite() {
    // Each pointer is reset after deletion so a later suite setup starts from empty slots.
    for (auto*& s : servers) {
      delete s;
      s = nullptr;
    }
  }
  static EchoServer* servers[3];
};
EchoServer* PublicIp::servers[3] = {};

TEST_P(PublicIp, TakesTheFirstUsableAnswer) {
  const auto& c = GetParam();
  std::vector<std::string> urls;
  for (size_t i = 0; i < c.paths.size(); ++i) urls.push_back(servers[i]->url(c.paths[i]));
  // A one-second limit per service, which is what the hang case must exceed before the next
  // service is tried.
  EXPECT_EQ(get_public_ip(network_settings(urls), 1.0), c.expected) << c.what;
}

// A service fails on an error status, a JSON body lacking or blanking ip, a non-JSON body, a hang
// or blank text; redirects are followed; the first answer that works wins.
INSTANTIATE_TEST_SUITE_P(
    Services, PublicIp,
    ::testing::Values(
        PublicIpCase{"json member ip", {"/json?format=json", "/text", "/text"}, "198.51.100.1"},
        PublicIpCase{"redirect followed", {"/redirect?format=json", "/text", "/text"}, "198.51.100.1"},
        PublicIpCase{"error status moves on", {"/status500?format=json", "/text", "/text"}, "198.51.100.2"},
        PublicIpCase{"json without ip", {"/jsonnoip?format=json", "/text", "/text"}, "198.51.100.2"},
        PublicIpCase{"json with a blank ip", {"/jsonblank?format=json", "/text", "/text"}, "198.51.100.2"},
        PublicIpCase{"body not json", {"/notjson?format=json", "/text", "/text"}, "198.51.100.2"},
        PublicIpCase{"hang beyond the time-out", {"/hang?format=json", "/text", "/text"}, "198.51.100.2"},
        PublicIpCase{"two failures", {"/status500?format=json", "/status404", "/text"}, "198.51.100.3"},
        PublicIpCase{"blank text is no address", {"/status500?format=json", "/empty", "/text"}, "198.51.100.3"},
        PublicIpCase{"all fail", {"/status500?format=json", "/status404", "/empty"}, std::nullopt}));

TEST(PublicIpLookup, StopsAtTheFirstAnswer) {
  EchoServer a{"198.51.100.1"}, b{"198.51.100.2"};
  EXPECT_EQ(get_public_ip(network_settings({a.url("/json?format=json"), b.url("/text")})), "198.51.100.1");
  // Only the first service is asked once it answered; the second is never contacted.
  EXPECT_EQ(a.hits().size(), 1u);
  EXPECT_TRUE(b.hits().empty());
}

// Whatever an echo service says goes into client files and status messages: only an IPv4
// address is taken; anything else counts as a failure of that service.
TEST(PublicIpLookup, AnswersThatAreNoIpv4AddressAreSkipped) {
  EchoServer good{"198.51.100.9"};
  // Trailing lines, HTML around an address, IPv6, two addresses and an octet above 255 each count
  // as no answer.
  for (const std::string& answer : {std::string("203.0.113.7\n\n[Interface]\nPostUp = touch /tmp/x\n#"),
                                   std::string("<html><body>203.0.113.7</body></html>"), std::string("2001:db8::1"),
                                   std::string("203.0.113.7 203.0.113.8"), std::string("999.0.113.7")}) {
    SCOPED_TRACE(answer);
    EchoServer bad{answer};
    EXPECT_EQ(get_public_ip(network_settings({bad.url("/text"), good.url("/text")}), 1.0), "198.51.100.9");
    EXPECT_EQ(get_public_ip(network_settings({bad.url("/json?format=json"), good.url("/text")}), 1.0), "198.51.100.9");
    // Two hits, one per request format, show both queries reached the bad service before falling
    // through.
    EXPECT_EQ(bad.hits().size(), 2u);
  }
}

TEST(PublicIpLookup, AllDownGivesNone) {
  std::vector<std::string> urls;
  // Each URL points to a loopback port with no listener, so every connection is refused at once.
  for (int i = 0; i < 3; ++i) urls.push_back("http://127.0.0.1:" + std::to_string(closed_loopback_port()) + "/");
  EXPECT_EQ(get_public_ip(network_settings(urls), 1.0), std::nullopt);
}

TEST(PublicIpLookup, AllHangingGivesNoneAfterAtMostThreeTimeouts) {
  EchoServer a, b, c;
  auto start = Clock::now();
  EXPECT_EQ(get_public_ip(network_settings({a.url("/hang?format=json"), b.url("/hang"), c.url("/hang")}), 0.5),
            std::nullopt);
  // Three half-second time-outs plus two seconds of slack; the one hit on c shows the third
  // service was still tried after two hangs.
  EXPECT_LT(seconds_since(start), 3 * 0.5 + 2.0);
  EXPECT_EQ(c.hits().size(), 1u);
}

TEST(Connectivity, ListenerOnLoopbackAnswersTrue) {
  LoopbackListener listener;
  // A loopback listener accepts the connection, which is all the probe needs to answer true.
  EXPECT_TRUE(there_is_connection(network_settings({}, "127.0.0.1", listener.port())));
}

TEST(Connectivity, ClosedPortAnswersFalse) {
  // Nothing listens on this port, so the connection is refused and the probe answers false.
  EXPECT_FALSE(there_is_connection(network_settings({}, "127.0.0.1", closed_loopback_port())));
}

}  // namespace
}  // namespace zelto
