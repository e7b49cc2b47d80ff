// Host firewall against stand-in ufw, firewall-cmd and netsh that record their argument vectors.
#include "network/firewall.h"

#include <gtest/gtest.h>

#include "common/platform.h"
#include "common/text.h"
#include "support/bed.h"

namespace zelto::firewall {
namespace {

using namespace zelto::testing;
using Calls = std::vector<std::vector<std::string>>;

// Wraps text in single quotes for sh and turns each embedded quote into '\'' (close the quote, add
// an escaped quote, reopen). For example, it's becomes 'it'\''s'.
std::string sh_quote(const std::string& text) { return "'" + replace_all(text, "'", "'\\''") + "'"; }

// Only the stand-ins are on PATH, so the host's own ufw is never found or run.
class Firewall : public ::testing::Test {
 protected:
  StandInTools tools;
  // For the fixture's lifetime PATH holds only the tools directory, so backend detection sees only
  // the tools a test adds.
  ScopedEnv bare_path{"PATH", tools.dir().string()};
};

// Each case replaces the %s line with the rule under test, placed between an IPv4 and an IPv6 rule
// for port 22.
const char* const UFW_ACTIVE =
    "Status: active\n"
    "\n"
    "To                         Action      From\n"
    "--                         ------      ----\n"
    "22/tcp                     ALLOW       Anywhere\n"
    "%s\n"
    "22/tcp (v6)                ALLOW       Anywhere (v6)\n";

// The script answers "status" with status_out and status_code. Any other first argument runs
// allow_body, which by default prints a success line and exits 0.
void add_ufw(StandInTools& tools, const std::string& status_out, int status_code = 0, const std::string& allow_body = "echo 'Rule added'") {
  tools.add("ufw", "if [ \"$1\" = status ]; then printf '%s' " + sh_quote(status_out) + "; exit " +
                       std::to_string(status_code) + "; fi\n" + allow_body);
}

TEST(Describe, SentencesOfEveryCode) {
  // Each Result here is written as {changed, code, {port, proto, backend, error}}. The failed case
  // shows the error text is used verbatim, braces included, and an unknown code gives
  // "Cortafuegos: " followed by the code.
  const std::vector<std::pair<Result, std::string>> cases = {
      {{false, "none", {51820, "udp", std::nullopt, std::nullopt}}, "No hay cortafuegos que gestionar en este equipo."},
      {{false, "already", {51820, "udp", std::nullopt, std::nullopt}}, "El puerto 51820/udp ya estaba abierto en el cortafuegos."},
      {{false, "inactive", {51820, "udp", std::nullopt, std::nullopt}}, "El cortafuegos no esta activo: no hay nada que abrir."},
      {{true, "opened", {51820, "udp", "ufw", std::nullopt}}, "Puerto 51820/udp abierto en el cortafuegos (ufw)."},
      {{false, "failed", {443, "tcp", std::nullopt, "ERROR: You need to be root to run this script {port}"}},
       "No se pudo abrir el puerto 443/tcp en el cortafuegos: ERROR: You need to be root to run this script {port}"},
      {{false, "raro", {51820, "udp", std::nullopt, std::nullopt}}, "Cortafuegos: raro"},
  };
  for (const auto& [result, sentence] : cases) EXPECT_EQ(describe(result), sentence) << result.code;
}

TEST(RuleName, WindowsRuleCarriesProtocolAndPort) {
  EXPECT_EQ(windows_rule_name(51820, "udp"), "Zelto WireGuard (UDP 51820)");
  EXPECT_EQ(windows_rule_name(443, "tcp"), "Zelto WireGuard (TCP 443)");
}

TEST_F(Firewall, BackendFollowsThePlatformAndTheToolsFound) {
  // With only the empty tools directory on PATH, no backend is found.
  EXPECT_EQ(backend(), std::nullopt);
  tools.add("firewall-cmd", "exit 0");
  EXPECT_EQ(backend(), "firewalld");
  tools.add("ufw", "exit 0");
  // Adding ufw after firewall-cmd changes the answer from firewalld to ufw.
  EXPECT_EQ(backend(), "ufw");  // ufw wins when both are installed
  {
    // On macOS no backend is reported even with both tools on PATH, and check and allow give their
    // no-firewall answers.
    PlatformScope mac(Platform::MacOS);
    EXPECT_EQ(backend(), std::nullopt);
    EXPECT_EQ(check(51820), "no_firewall");
    Result r = allow(51820);
    EXPECT_EQ(r.code, "none");
    EXPECT_FALSE(r.changed);
  }
  {
    PlatformScope windows(Platform::Windows);
    // On Windows the answer is "windows" whatever is on PATH.
    EXPECT_EQ(backend(), "windows");
  }
  // None of the calls above ran either tool: their presence on PATH was enough for detection.
  EXPECT_TRUE(tools.calls("ufw").empty());
  EXPECT_TRUE(tools.calls("firewall-cmd").empty());
}

TEST_F(Firewall, NoFirewallToolMeansNone) {
  Result r = allow(51820);
  EXPECT_FALSE(r.changed);
  EXPECT_EQ(r.code, "none");
  EXPECT_EQ(r.params.port, 51820);
  // No protocol was passed, so allow defaults to udp.
  EXPECT_EQ(r.params.proto, "udp");
  EXPECT_EQ(describe(r), "No hay cortafuegos que gestionar en este equipo.");
}

// --- ufw -------------------------------------------------------------------------------------

TEST_F(Firewall, UfwStates) {
  // Each case holds a label, the ufw status output and its exit code, the port asked about, and
  // the expected check state.
  struct Case {
    const char* what;
    std::string status;
    int status_code;
    int port;
    std::string state;
  };
  // A "not root" answer exits 1 and is treated like an inactive firewall. A 51820/tcp rule does
  // not open udp, and port 1820 must not match the 51820 line even though 51820 ends in 1820.
  const std::vector<Case> cases = {
      {"inactive", "Status: inactive\n", 0, 51820, "no_firewall"},
      {"not root", "ERROR: You need to be root to run this script\n", 1, 51820, "no_firewall"},
      {"allowed", replace_all(UFW_ACTIVE, "%s", "51820/udp                  ALLOW       Anywhere"), 0, 51820, "open"},
      {"allowed lower case", replace_all(UFW_ACTIVE, "%s", "51820/udp                  allow       Anywhere"), 0, 51820, "open"},
      {"denied", replace_all(UFW_ACTIVE, "%s", "51820/udp                  DENY        Anywhere"), 0, 51820, "closed"},
      {"other protocol", replace_all(UFW_ACTIVE, "%s", "51820/tcp                  ALLOW       Anywhere"), 0, 51820, "closed"},
      {"longer port", replace_all(UFW_ACTIVE, "%s", "51820/udp                  ALLOW       Anywhere"), 0, 1820, "closed"},
      {"absent", replace_all(UFW_ACTIVE, "%s", ""), 0, 51820, "closed"},
  };
  for (const auto& c : cases) {
    // Each round replaces the ufw script, so every case sees only its own status.
    add_ufw(tools, c.status, c.status_code);
    EXPECT_EQ(check(c.port, "udp"), c.state) << c.what;
  }
}

TEST_F(Firewall, UfwInactiveAddsNothing) {
  add_ufw(tools, "Status: inactive\n");
  Result r = allow(51820);
  EXPECT_EQ(r.code, "inactive");
  EXPECT_FALSE(r.changed);
  // An inactive firewall stops after the status query, and no allow is run.
  EXPECT_EQ(tools.calls("ufw"), (Calls{{"status"}}));
}

TEST_F(Firewall, UfwAlreadyAllowed) {
  add_ufw(tools, replace_all(UFW_ACTIVE, "%s", "51820/udp                  ALLOW       Anywhere                   # Zelto WireGuard"));
  Result r = allow(51820);
  EXPECT_EQ(r.code, "already");
  EXPECT_FALSE(r.changed);
  EXPECT_EQ(describe(r), "El puerto 51820/udp ya estaba abierto en el cortafuegos.");
  // Only the status query ran, so the existing rule was not added a second time.
  EXPECT_EQ(tools.calls("ufw").size(), 1u);
}

TEST_F(Firewall, UfwActiveWithoutThePortAddsTheRule) {
  add_ufw(tools, replace_all(UFW_ACTIVE, "%s", "51820/udp                  DENY        Anywhere"));
  Result r = allow(51820);
  EXPECT_TRUE(r.changed);
  EXPECT_EQ(r.code, "opened");
  EXPECT_EQ(r.params.backend, "ufw");
  EXPECT_EQ(describe(r), "Puerto 51820/udp abierto en el cortafuegos (ufw).");
  // A DENY line counts as not open, so the rule is added with its comment. Recorded calls hold the
  // arguments without the program name.
  EXPECT_EQ(tools.calls("ufw"), (Calls{{"status"}, {"allow", "51820/udp", "comment", "Zelto WireGuard"}}));
}

TEST_F(Firewall, UfwFailureDetail) {
  struct Case {
    std::string body;
    std::string error;
  };
  // The detail is cut to 200 characters, so these 250 x's keep only their first 200.
  const std::string long_text(250, 'x');
  std::string enes;
  // Each ñ takes two bytes in UTF-8, so 250 of them are 500 bytes. The expected detail is 200 ñ,
  // which is 400 bytes, showing that the cut counts characters rather than bytes.
  for (int i = 0; i < 250; ++i) enes += "ñ";
  std::string enes_200;
  for (int i = 0; i < 200; ++i) enes_200 += "ñ";
  const std::vector<Case> cases = {
      {"echo '  ERROR: Could not update running firewall  ' >&2; echo 'out'; exit 1", "ERROR: Could not update running firewall"},
      {"echo 'ERROR: Bad port'; exit 1", "ERROR: Bad port"},  // standard output when error output is empty
      {"printf '%s' " + sh_quote(long_text) + " >&2; exit 1", long_text.substr(0, 200)},
      {"printf '%s' " + sh_quote(enes) + " >&2; exit 1", enes_200},  // characters, not bytes
  };
  for (const auto& c : cases) {
    add_ufw(tools, replace_all(UFW_ACTIVE, "%s", ""), 0, c.body);
    Result r = allow(51820);
    EXPECT_FALSE(r.changed);
    EXPECT_EQ(r.code, "failed");
    EXPECT_EQ(r.params.error, c.error);
    EXPECT_EQ(describe(r), "No se pudo abrir el puerto 51820/udp en el cortafuegos: " + c.error);
  }
}

// --- firewalld -------------------------------------------------------------------------------

// Each firewall-cmd step exits with the code given for it.
void add_firewalld(StandInTools& tools, int state, int query, int add, int reload, const std::string& reload_err = "") {
  // The script dispatches on its first argument, prints a matching answer, and exits with the code
  // given for that step. A query exit of 0 means the port is already open, and --reload writes
  // reload_err to error output.
  tools.add("firewall-cmd", "case \"$1\" in\n"
                            "  --state) [ " + std::to_string(state) + " = 0 ] && echo running || echo 'not running'; exit " + std::to_string(state) + ";;\n"
                            "  --query-port=*) [ " + std::to_string(query) + " = 0 ] && echo yes || echo no; exit " + std::to_string(query) + ";;\n"
                            "  --permanent) [ " + std::to_string(add) + " = 0 ] && echo success || echo 'Error: INVALID_PORT' >&2; exit " + std::to_string(add) + ";;\n"
                            "  --reload) printf '%s' " + sh_quote(reload_err) + " >&2; exit " + std::to_string(reload) + ";;\n"
                            "esac");
}

TEST_F(Firewall, FirewalldOpensAndReloads) {
  add_firewalld(tools, 0, 1, 0, 0);
  Result r = allow(51820);
  EXPECT_TRUE(r.changed);
  EXPECT_EQ(r.code, "opened");
  EXPECT_EQ(describe(r), "Puerto 51820/udp abierto en el cortafuegos (firewalld).");
  EXPECT_EQ(tools.calls("firewall-cmd"),
            (Calls{{"--state"}, {"--query-port=51820/udp"}, {"--permanent", "--add-port=51820/udp"}, {"--reload"}}));
}

TEST_F(Firewall, FirewalldStatesAndFailures) {
  // A non-zero exit from --state ends allow after that single call.
  add_firewalld(tools, 252, 0, 0, 0);
  EXPECT_EQ(allow(51820).code, "inactive");
  EXPECT_EQ(tools.calls("firewall-cmd"), (Calls{{"--state"}}));

  add_firewalld(tools, 0, 0, 0, 0);
  // A query exit of 0 gives "already", for tcp as well as udp.
  EXPECT_EQ(allow(51820, "tcp").code, "already");

  add_firewalld(tools, 0, 1, 1, 0);
  Result add_failed = allow(51820);
  EXPECT_EQ(add_failed.code, "failed");
  EXPECT_EQ(add_failed.params.error, "Error: INVALID_PORT");
  // The failure detail is the --permanent call's error output, and that call was the last one
  // made, so no reload followed.
  EXPECT_EQ(tools.calls("firewall-cmd").back(), (std::vector<std::string>{"--permanent", "--add-port=51820/udp"}));
}

TEST_F(Firewall, FirewalldReloadFailureKeepsItsOwnDetail) {
  std::string reload_err = "  Error: COMMAND_FAILED: " + std::string(200, 'r') + "  ";
  add_firewalld(tools, 0, 1, 0, 1, reload_err);
  Result r = allow(51820);
  EXPECT_FALSE(r.changed);
  EXPECT_EQ(r.code, "failed");
  // The reload detail is trimmed, cut to 150 characters, and then prefixed. Here, after trimming,
  // "Error: COMMAND_FAILED: " plus 200 r's keeps only its first 150 characters.
  EXPECT_EQ(r.params.error, "regla añadida pero recargar falló: " + trim(reload_err).substr(0, 150));
}

// --- Windows (netsh) -------------------------------------------------------------------------

void add_netsh(StandInTools& tools, int show_code, int add_code, const std::string& add_out) {
  // A third argument of "show" is the rule lookup: exit 0 means a rule of that name exists, and
  // any other exit prints the no-rules line. Every other call prints add_out and exits with
  // add_code.
  tools.add("netsh", "if [ \"$3\" = show ]; then [ " + std::to_string(show_code) +
                         " = 0 ] || echo 'No rules match the specified criteria.'; exit " + std::to_string(show_code) +
                         "; fi\nprintf '%s' " + sh_quote(add_out) + "; exit " + std::to_string(add_code));
}

TEST_F(Firewall, NetshRuleOfThatNameMeansAlready) {
  PlatformScope windows(Platform::Windows);
  add_netsh(tools, 0, 0, "Ok.");
  Result r = allow(51820);
  EXPECT_EQ(r.code, "already");
  // Only the lookup ran, using the rule name that windows_rule_name builds.
  EXPECT_EQ(tools.calls("netsh"), (Calls{{"advfirewall", "firewall", "show", "rule", "name=Zelto WireGuard (UDP 51820)"}}));
}

TEST_F(Firewall, NetshAddsTheNamedRule) {
  PlatformScope windows(Platform::Windows);
  add_netsh(tools, 1, 0, "Ok.\r\n");
  Result r = allow(51820);
  EXPECT_TRUE(r.changed);
  EXPECT_EQ(r.code, "opened");
  EXPECT_EQ(describe(r), "Puerto 51820/udp abierto en el cortafuegos (windows).");
  ASSERT_EQ(tools.calls("netsh").size(), 2u);
  EXPECT_EQ(tools.calls("netsh")[1], (std::vector<std::string>{"advfirewall", "firewall", "add", "rule",
                                                                "name=Zelto WireGuard (UDP 51820)", "dir=in", "action=allow",
                                                                "protocol=UDP", "localport=51820"}));
}

TEST_F(Firewall, NetshWithoutAdministratorRights) {
  PlatformScope windows(Platform::Windows);
  // The failure detail comes from standard output, with the trailing CR LF pairs trimmed.
  add_netsh(tools, 1, 1, "The requested operation requires elevation (Run as administrator).\r\n\r\n");
  Result r = allow(51820);
  EXPECT_FALSE(r.changed);
  EXPECT_EQ(r.code, "failed");
  EXPECT_EQ(r.params.error, "The requested operation requires elevation (Run as administrator).");
}

TEST_F(Firewall, NetshMissingCountsAsClosedThenFailed) {
  PlatformScope windows(Platform::Windows);
  // With no netsh on PATH, check reports closed rather than no_firewall, and allow fails with an
  // error that names netsh.
  EXPECT_EQ(check(51820), "closed");
  Result r = allow(51820);
  EXPECT_EQ(r.code, "failed");
  EXPECT_NE(r.params.error->find("netsh"), std::string::npos) << *r.params.error;
}

}  // namespace
}  // namespace zelto::firewall
