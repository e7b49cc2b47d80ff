// Local addresses and the connectivity probe inside network namespaces made by the test.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <chrono>

#include "network/echo_fixture.h"
#include "network/netutil.h"

namespace zelto {
namespace {

using namespace zelto::testing;

// The probe target lies in a documentation range: the tests never let anything reach it.
const char* const PROBE = "198.51.100.53";

// Gives the calling thread a host name of its own for the scope (a private UTS namespace).
class ScopedHostName {
 public:
  explicit ScopedHostName(const std::string& name) {
    old_fd_ = ::open("/proc/thread-self/ns/uts", O_RDONLY | O_CLOEXEC);
    if (old_fd_ < 0 || ::unshare(CLONE_NEWUTS) != 0 || ::sethostname(name.data(), name.size()) != 0)
      throw std::runtime_error("cannot set a private host name");
  }
  ~ScopedHostName() {
    if (old_fd_ >= 0) {
      ::setns(old_fd_, CLONE_NEWUTS);
      ::close(old_fd_);
    }
  }

 private:
  int old_fd_ = -1;
};

TEST(LocalAddress, FollowsTheDefaultRoute) {
  ZELTO_REQUIRE_ROOT();
  NetNs host("nuh"), gateway("nug");
  add_veth(host, "eth0", "192.0.2.1/24", gateway, "eth0", "192.0.2.254/24");
  ASSERT_TRUE(host.exec_ok({"ip", "route", "add", "default", "via", "192.0.2.254"}));

  EnterNetNs inside(host);
  auto settings = network_settings({}, PROBE);
  EXPECT_EQ(get_local_ip(settings), "192.0.2.1");
  EXPECT_EQ(local_addresses(settings), (std::set<std::string>{"127.0.0.1", "192.0.2.1"}));
}

TEST(LocalAddress, WithoutARouteFallsBackToTheHostName) {
  ZELTO_REQUIRE_ROOT();
  NetNs isolated("nun");
  EnterNetNs inside(isolated);
  auto settings = network_settings({}, PROBE);
  {
    ScopedHostName name("localhost");
    EXPECT_EQ(get_local_ip(settings), "127.0.0.1");
    EXPECT_TRUE(local_addresses(settings).count("127.0.0.1"));
  }
  {
    ScopedHostName name("zelto-no-such-host.invalid");
    EXPECT_EQ(get_local_ip(settings), std::nullopt);
    auto all = local_addresses(settings);
    EXPECT_EQ(all, (std::set<std::string>{"127.0.0.1"}));  // loopback from the interface list
  }
}

TEST(Connectivity, AddressThatNeverAnswersGivesFalseWithinTheTimeout) {
  ZELTO_REQUIRE_ROOT();
  NetNs ns("nuc");
  // A bridge without ports swallows every frame; the static neighbour skips ARP, so the SYN
  // leaves and nothing ever comes back.
  ASSERT_TRUE(ns.exec_ok({"ip", "link", "add", "br0", "type", "bridge"}));
  ASSERT_TRUE(ns.exec_ok({"ip", "link", "set", "br0", "up"}));
  ASSERT_TRUE(ns.exec_ok({"ip", "addr", "add", "192.0.2.1/24", "dev", "br0"}));
  ASSERT_TRUE(ns.exec_ok({"ip", "neigh", "replace", "192.0.2.77", "lladdr", "02:00:00:00:00:77", "dev", "br0", "nud", "permanent"}));
  ASSERT_TRUE(ns.exec_ok({"ip", "route", "add", "blackhole", "198.51.100.0/24"}));

  EnterNetNs inside(ns);
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(there_is_connection(network_settings({}, "192.0.2.77", 53), 1.0));
  double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_GE(took, 0.9);  // it really waited: nothing refused the connection
  EXPECT_LT(took, 3.0);

  EXPECT_FALSE(there_is_connection(network_settings({}, PROBE, 53), 1.0));  // blackholed route
  EXPECT_FALSE(there_is_connection(network_settings({}, "192.0.2.1", 53), 1.0));  // own address, nothing listens
}

}  // namespace
}  // namespace zelto
