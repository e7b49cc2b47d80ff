// Debian's real ufw inside a network namespace, with a private copy of /etc/ufw mounted over
// the host's for each command, so neither the host's rules nor its settings are touched.
#include <gtest/gtest.h>

#include "common/text.h"
#include "support/bed.h"

namespace zelto {
namespace {

using namespace zelto::testing;

const char* const SYSTEM_PATH = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

class RealUfw : public ::testing::Test {
 protected:
  void SetUp() override {
    ZELTO_REQUIRE_ROOT();
    if (find_on_path("ufw", {"/usr/sbin"}).empty()) GTEST_SKIP() << "ufw is not installed";
    host_conf = slurp("/etc/ufw/ufw.conf");
    ns.emplace("nfw");
    ASSERT_TRUE(run_process({"cp", "-a", "/etc/ufw", (state / "ufw").string()}).ok());
    state.write("ufw/ufw.conf", "ENABLED=no\nLOGLEVEL=low\n");
  }
  // Runs argv in the namespace with the private /etc/ufw in place.
  RunResult in_ns(const std::vector<std::string>& argv) {
    std::string cmd = "mount --bind \"$0\" /etc/ufw && export PATH=\"$1\" && shift && exec \"$@\"";
    std::vector<std::string> full = {"sh", "-c", cmd, (state / "ufw").string(), SYSTEM_PATH};
    full.insert(full.end(), argv.begin(), argv.end());
    return ns->exec(full);
  }
  std::string probe(const std::string& what, const std::string& port, const std::string& proto = "udp") {
    RunResult r = in_ns({FIREWALL_PROBE, what, port, proto});
    EXPECT_TRUE(r.ok()) << r.err;
    return trim(r.out);
  }
  TempDir state;
  std::string host_conf;
  std::optional<NetNs> ns;
};

TEST_F(RealUfw, InactiveThenActiveAllowedDeniedAndAbsent) {
  EXPECT_EQ(probe("check", "51820"), "no_firewall");
  EXPECT_EQ(probe("allow", "51820"), "inactive|0|El cortafuegos no esta activo: no hay nada que abrir.");

  RunResult enable = in_ns({"ufw", "--force", "enable"});
  ASSERT_TRUE(enable.ok()) << enable.err << enable.out;
  EXPECT_EQ(probe("check", "51820"), "closed");

  EXPECT_EQ(probe("allow", "51820"), "opened|1|Puerto 51820/udp abierto en el cortafuegos (ufw).");
  RunResult status = in_ns({"ufw", "status"});
  EXPECT_NE(status.out.find("# Zelto WireGuard"), std::string::npos) << status.out;
  RunResult rules = in_ns({"iptables", "-S", "ufw-user-input"});
  EXPECT_NE(rules.out.find("--dport 51820 -j ACCEPT"), std::string::npos) << rules.out << rules.err;

  EXPECT_EQ(probe("check", "51820"), "open");
  EXPECT_EQ(probe("allow", "51820"), "already|0|El puerto 51820/udp ya estaba abierto en el cortafuegos.");
  EXPECT_EQ(probe("check", "1820"), "closed");  // a longer port that ends the same is not this one
  EXPECT_EQ(probe("check", "51820", "tcp"), "closed");

  ASSERT_TRUE(in_ns({"ufw", "deny", "4000/udp"}).ok());
  EXPECT_EQ(probe("check", "4000"), "closed");

  // The host's own settings were never touched.
  EXPECT_EQ(slurp("/etc/ufw/ufw.conf"), host_conf);
}

}  // namespace
}  // namespace zelto
