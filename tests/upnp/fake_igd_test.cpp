// The port logic against a fault-injecting IGD on loopback, through the real miniupnpc client:
// the answers a real router will not give on demand (725, a refused delete after 718, a router
// that vanishes), the arguments sent, release's ownership rule and the service's hook.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "common/log.h"
#include "upnp/router_bed.h"
#include "upnp/upnp.h"

namespace zelto {
namespace {
using nlohmann::json;
using testing::FakeIgd;
using testing::TempDir;

// Passed as this machine's address: mappings whose client equals it count as this machine's, and
// it becomes NewInternalClient when an entry gives none.
const std::string kLocal = "192.168.1.50";

// Settings with only upnp.root_url, pointing the client at the fake IGD's description URL.
Settings settings_for(const std::string& root_url) {
  YAML::Node n;
  n["upnp"]["root_url"] = root_url;
  return Settings(n);
}

// Turns each recorded call into "Action port lease", with an empty field for a missing argument (a
// delete reads "DeletePortMapping 51820 "). GetExternalIPAddress calls are dropped so expectations
// list only the mapping traffic.
std::vector<std::string> actions(const FakeIgd& igd) {
  std::vector<std::string> out;
  for (const auto& c : igd.calls())
    if (c["action"] != "GetExternalIPAddress") out.push_back(c["action"].get<std::string>() + " " + c["args"].value("NewExternalPort", "") + " " + c["args"].value("NewLeaseDuration", ""));
  return out;
}

class FakeIgdTest : public ::testing::Test {
 protected:
  // Overwrites UPNP_conf.yaml in the fixture folder on each call, so one test can apply several
  // port files.
  ApplyResult apply(const FakeIgd& igd, const std::string& ports) {
    auto path = dir.write("UPNP_conf.yaml", ports);
    return apply_ports(path, settings_for(igd.root_url()), kLocal);
  }
  TempDir dir;
};

// The 130 s lease tells the first add (130) apart from a retry without expiry (0).
const char* kVpn = "- {Name: VPN, Protocol: UDP, ExternalPort: 51820, Active: true, NewLeaseDuration: 130}\n";

TEST_F(FakeIgdTest, ConflictIsDeletedAndAddedAgain) {
  // The first AddPortMapping fails with 718 while another host's mapping holds UDP 51820.
  FakeIgd igd(json{{"faults", {{"AddPortMapping", {718}}}},
                   {"mappings", {{{"port", 51820}, {"proto", "UDP"}, {"client", "192.168.1.99"}}}}});
  auto r = apply(igd, kVpn);
  EXPECT_TRUE(r.router);
  EXPECT_EQ(r.opened, std::vector<std::string>{"VPN UDP/51820"});
  EXPECT_TRUE(r.errors.empty());
  // Expected flow: add refused, the conflicting port deleted, then the same add again with the
  // same lease.
  EXPECT_EQ(actions(igd), (std::vector<std::string>{"AddPortMapping 51820 130", "DeletePortMapping 51820 ", "AddPortMapping 51820 130"}));
}

// The conflicting mapping went away between the add and the delete: the delete's 714 is
// no failure, and the add is repeated.
TEST_F(FakeIgdTest, ConflictWhoseMappingIsAlreadyGone) {
  // No mapping exists, so the delete after 718 finds nothing.
  FakeIgd igd(json{{"faults", {{"AddPortMapping", {718}}}}});
  auto r = apply(igd, kVpn);
  EXPECT_EQ(r.opened, std::vector<std::string>{"VPN UDP/51820"});
  // The streamed r.errors[0] is evaluated only when the expectation fails, that is, when errors
  // has an element.
  EXPECT_TRUE(r.errors.empty()) << r.errors[0];
  EXPECT_EQ(actions(igd), (std::vector<std::string>{"AddPortMapping 51820 130", "DeletePortMapping 51820 ", "AddPortMapping 51820 130"}));
}

// The router reads the arguments as XML: a description reaches it exactly as written.
TEST_F(FakeIgdTest, DescriptionIsEscapedForTheRouter) {
  FakeIgd igd(json::object());
  const std::string description = "Tom & Jerry <VPN> \"casa\" 'b'";
  // A JSON-quoted string is also a valid YAML double-quoted scalar, so the port file carries the
  // description unchanged.
  auto r = apply(igd, "- {Name: VPN, ExternalPort: 51820, Active: true, Description: " + json(description).dump() + "}\n");
  EXPECT_EQ(r.opened, std::vector<std::string>{"VPN TCP/51820"});
  EXPECT_TRUE(r.errors.empty()) << r.errors[0];
  auto calls = igd.calls();
  ASSERT_EQ(calls.size(), 1u);
  // Compares the argument as the fake parsed it from the SOAP body, against the original text.
  EXPECT_EQ(calls[0]["args"]["NewPortMappingDescription"], description) << calls[0].dump();
}

// An inactive entry's mapping is deleted only on proof that it points to this machine: a
// failed lookup (other than "no such entry") or a blank holder keeps it.
TEST_F(FakeIgdTest, InactiveEntryWithoutProofOfOwnershipIsKept) {
  struct Case {
    const char* name;
    json plan;
    std::vector<std::string> errors;
  };
  const json ours = {{{"port", 51820}, {"proto", "UDP"}, {"client", kLocal}}};
  const json blank = {{{"port", 51820}, {"proto", "UDP"}, {"client", ""}}};
  // Two lookup failures are reported with their code and text; the blank holder gives no error,
  // only a warning.
  const Case cases[] = {
      {"lookup 501", {{"mappings", ours}, {"faults", {{"GetSpecificPortMappingEntry", {501}}}}},
       {"VPN: GetSpecificPortMappingEntry: 501 Action Failed"}},
      {"lookup 402", {{"mappings", ours}, {"faults", {{"GetSpecificPortMappingEntry", {402}}}}},
       {"VPN: GetSpecificPortMappingEntry: 402 Invalid Args"}},
      {"blank holder", {{"mappings", blank}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeIgd igd(c.plan);
    log::Capture capture;
    // The mapping belongs to kLocal in the first two cases, so only the failed lookup stands
    // between it and deletion.
    auto r = apply(igd, "- {Name: VPN, Protocol: UDP, ExternalPort: 51820, Active: false}\n");
    EXPECT_TRUE(r.closed.empty());
    EXPECT_EQ(r.errors, c.errors);
    // rfind(prefix, 0) is a prefix test: npos means the action is not a delete.
    for (const auto& a : actions(igd)) EXPECT_EQ(a.rfind("DeletePortMapping", 0), std::string::npos) << a;
    if (c.errors.empty()) {
      EXPECT_TRUE(capture.contains(log::Level::Warning, "VPN UDP/51820: el router no dice a quien apunta"));
    }
  }
  // A timed-out lookup keeps it too.
  FakeIgd slow(json{{"mappings", ours}, {"drip", {{"soap", 1.0}}}});
  auto r = apply(slow, "- {Name: VPN, Protocol: UDP, ExternalPort: 51820, Active: false}\n");
  EXPECT_TRUE(r.closed.empty());
  ASSERT_EQ(r.errors.size(), 1u);
  // Only the prefix is checked; the rest of the message is not fixed.
  EXPECT_EQ(r.errors[0].rfind("VPN: GetSpecificPortMappingEntry: -3", 0), 0u) << r.errors[0];
  for (const auto& a : actions(slow)) EXPECT_EQ(a.rfind("DeletePortMapping", 0), std::string::npos) << a;
}

// A LAN host that answers one byte at a time holds nothing for long: each exchange has a
// total time limit, and a whole pass one too.
TEST_F(FakeIgdTest, DrippingRouterDoesNotHoldThePass) {
  using Clock = std::chrono::steady_clock;
  auto seconds_since = [](Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); };
  {
    // Drip on "desc" slows the description document, so discovery fails and no router is reported.
    FakeIgd igd(json{{"drip", {{"desc", 1.0}}}});
    auto start = Clock::now();
    auto r = apply(igd, kVpn);
    EXPECT_FALSE(r.router);
    // The pass must end within UPNP_PASS_SECONDS plus 5 s of slack.
    EXPECT_LT(seconds_since(start), UPNP_PASS_SECONDS + 5);
  }
  {
    FakeIgd igd(json{{"drip", {{"soap", 1.0}}}});
    auto start = Clock::now();
    // Three entries against a slow SOAP endpoint: all three fail, and the pass still ends within
    // the limit.
    auto r = apply(igd, std::string(kVpn) + "- {Name: SSH, ExternalPort: 22, Active: true}\n- {Name: WEB, ExternalPort: 80, Active: true}\n");
    EXPECT_TRUE(r.router);
    EXPECT_TRUE(r.opened.empty());
    EXPECT_EQ(r.errors.size(), 3u);
    EXPECT_LT(seconds_since(start), UPNP_PASS_SECONDS + 5);
  }
}

TEST_F(FakeIgdTest, RefusedLeaseIsRetriedWithoutExpiry) {
  FakeIgd igd(json{{"faults", {{"AddPortMapping", {725}}}}});
  auto r = apply(igd, kVpn);
  EXPECT_EQ(r.opened, std::vector<std::string>{"VPN UDP/51820"});
  // 725 refuses the 130 s lease; the add is repeated with lease 0.
  EXPECT_EQ(actions(igd), (std::vector<std::string>{"AddPortMapping 51820 130", "AddPortMapping 51820 0"}));
}

// Each case ends with nothing opened, exactly one error, the same text logged at Error level, and
// a fixed call list.
TEST_F(FakeIgdTest, FailuresThatStand) {
  struct Case {
    const char* name;
    json faults;
    const char* ports;
    const char* error;
    std::vector<std::string> calls;
  };
  // The first entry has no NewLeaseDuration, so it is sent as 0 and a refusal cannot lead to a
  // retry; in the last case the refused delete ends the entry before any second add.
  const Case cases[] = {
      {"lease 0 refused", {{"AddPortMapping", {501}}}, "- {Name: VPN, Protocol: UDP, ExternalPort: 51820, Active: true}\n",
       "VPN: AddPortMapping: 501 Action Failed", {"AddPortMapping 51820 0"}},
      {"retry without expiry refused too", {{"AddPortMapping", {725, 725}}}, kVpn,
       "VPN: AddPortMapping: 725 OnlyPermanentLeasesSupported", {"AddPortMapping 51820 130", "AddPortMapping 51820 0"}},
      {"delete after conflict refused", {{"AddPortMapping", {718}}, {"DeletePortMapping", {606}}}, kVpn,
       "VPN: DeletePortMapping: 606 Action not authorized", {"AddPortMapping 51820 130", "DeletePortMapping 51820 "}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeIgd igd(json{{"faults", c.faults}});
    log::Capture capture;
    auto r = apply(igd, c.ports);
    EXPECT_TRUE(r.opened.empty());
    EXPECT_EQ(r.errors, std::vector<std::string>{c.error});
    EXPECT_TRUE(capture.contains(log::Level::Error, c.error));
    EXPECT_EQ(actions(igd), c.calls);
  }
}

// Lowercase "udp" is sent as UDP and the quoted port is accepted. InternalPort defaults to
// ExternalPort, client to kLocal, lease to 0 and description to Name. "yes" counts as active. An
// entry without Name is labelled by its Description, and InternalPort 0 falls back to the external
// port.
TEST_F(FakeIgdTest, ArgumentsAndDefaultsSentToTheRouter) {
  FakeIgd igd(json::object());
  auto r = apply(igd,
                 "- {Name: VPN, Protocol: udp, ExternalPort: \"51820\", Active: true}\n"
                 "- {Name: SSH, ExternalPort: 2222, InternalPort: 22, InternalClient: 192.168.1.9, Description: Shell, "
                 "Active: yes, NewLeaseDuration: 3600}\n"
                 "- {Name: BAD, Active: true}\n"
                 "- {Description: Sin nombre, ExternalPort: 8080, InternalPort: 0, Active: true}\n");
  EXPECT_EQ(r.opened, (std::vector<std::string>{"VPN UDP/51820", "SSH TCP/2222", "Sin nombre TCP/8080"}));
  // BAD lacks ExternalPort, so it is reported by Name and never reaches the router: three calls
  // for four entries.
  EXPECT_EQ(r.errors, std::vector<std::string>{"BAD: falta ExternalPort"});
  auto calls = igd.calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0]["args"], (json{{"NewRemoteHost", ""}, {"NewExternalPort", "51820"}, {"NewProtocol", "UDP"},
                                    {"NewInternalPort", "51820"}, {"NewInternalClient", kLocal}, {"NewEnabled", "1"},
                                    {"NewPortMappingDescription", "VPN"}, {"NewLeaseDuration", "0"}}));
  EXPECT_EQ(calls[1]["args"]["NewInternalPort"], "22");
  EXPECT_EQ(calls[1]["args"]["NewInternalClient"], "192.168.1.9");
  EXPECT_EQ(calls[1]["args"]["NewPortMappingDescription"], "Shell");
  EXPECT_EQ(calls[1]["args"]["NewLeaseDuration"], "3600");
  EXPECT_EQ(calls[2]["args"]["NewInternalPort"], "8080");
}

TEST_F(FakeIgdTest, InactiveEntriesCloseOnlyThisMachinesMappings) {
  // VPN's mapping is this machine's; SSH's port is held by another host.
  FakeIgd igd(json{{"mappings", {{{"port", 51820}, {"proto", "UDP"}, {"client", kLocal}},
                             {{"port", 2222}, {"proto", "TCP"}, {"client", "192.168.1.99"}}}}});
  auto r = apply(igd,
                 "- {Name: VPN, Protocol: UDP, ExternalPort: 51820, Active: false}\n"
                 "- {Name: SSH, ExternalPort: 2222}\n"
                 "- {Name: WEB, ExternalPort: 8080, Active: false}\n");
  // Only VPN is closed; WEB is inactive but has no mapping, so it is neither closed nor an error.
  EXPECT_EQ(r.closed, std::vector<std::string>{"VPN UDP/51820"});
  EXPECT_TRUE(r.errors.empty());
  for (const auto& a : actions(igd)) EXPECT_NE(a, "DeletePortMapping 2222 ") << "another machine's mapping was deleted";
}

TEST_F(FakeIgdTest, EmptyFileWithRouterAndNoRouter) {
  FakeIgd igd(json::object());
  // An empty port file with a router gives router true and empty lists.
  EXPECT_EQ(apply(igd, ""), (ApplyResult{true, {}, {}, {}}));

  igd.stop();
  log::Capture capture;
  auto r = apply(igd, kVpn);
  EXPECT_FALSE(r.router);
  ASSERT_EQ(r.errors.size(), 1u);
  // With no router, the one error carries a timestamp with microseconds, followed by the message.
  EXPECT_TRUE(std::regex_match(r.errors[0], std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{6}: no hay router con UPnP activado\.)")))
      << r.errors[0];
  EXPECT_TRUE(capture.contains(log::Level::Warning, "no hay router con UPnP activado."));
}

TEST_F(FakeIgdTest, RouterThatVanishesAfterDiscovery) {
  FakeIgd igd(json::object());
  // Discovery succeeds first; the service found is then passed to apply_ports, with default
  // Settings, after the router is gone.
  auto service = find_igd(settings_for(igd.root_url()));
  ASSERT_TRUE(service);
  igd.stop();
  auto path = dir.write("UPNP_conf.yaml", std::string(kVpn) + "- {Name: SSH, ExternalPort: 22, Active: true}\n");
  auto r = apply_ports(path, Settings(), kLocal, service);
  // router is true because a service was given; each of the two entries fails with a negative
  // client code.
  EXPECT_TRUE(r.router);
  EXPECT_TRUE(r.opened.empty());
  ASSERT_EQ(r.errors.size(), 2u);
  EXPECT_NE(r.errors[0].find("VPN: AddPortMapping: -"), std::string::npos) << r.errors[0];
}

TEST_F(FakeIgdTest, ReleaseKeepsOtherMachinesMappings) {
  FakeIgd igd(json{{"mappings", {{{"port", 51820}, {"proto", "UDP"}, {"client", kLocal}},
                             {{"port", 2222}, {"proto", "TCP"}, {"client", "192.168.1.99"}},
                             {{"port", 9000}, {"proto", "TCP"}, {"client", kLocal}}}},
               {"faults", {{"DeletePortMapping", {0, 606}}}}});
  auto path = dir.write("UPNP_conf.yaml",
                        std::string(kVpn) +
                            "- {Name: SSH, ExternalPort: 2222, Active: true}\n"
                            "- {Name: WEB, ExternalPort: 8080, Active: false}\n"
                            "- {Name: OLD, ExternalPort: 9000, Active: false}\n");
  log::Capture capture;
  // Release deletes this machine's mappings whether the entry is active (VPN) or not (OLD), keeps
  // SSH, which points elsewhere, and skips WEB, which has no mapping.
  auto r = release_ports(path, settings_for(igd.root_url()), kLocal);
  EXPECT_TRUE(r.router);
  EXPECT_EQ(r.released, std::vector<std::string>{"VPN UDP/51820"});
  EXPECT_EQ(r.kept, std::vector<std::string>{"SSH TCP/2222 -> 192.168.1.99"});
  EXPECT_EQ(r.errors, std::vector<std::string>{"OLD: DeletePortMapping: 606 Action not authorized"});
  EXPECT_TRUE(capture.contains(log::Level::Warning, "al soltar el puerto OLD: DeletePortMapping: 606"));
  for (const auto& a : actions(igd)) EXPECT_NE(a, "DeletePortMapping 2222 ");

  // Whose mapping it is cannot be told: it stays, listed as kept or as an error.
  FakeIgd unknown(json{{"mappings", {{{"port", 51820}, {"proto", "UDP"}, {"client", ""}},
                                   {{"port", 2222}, {"proto", "TCP"}, {"client", kLocal}}}},
                      {"faults", {{"GetSpecificPortMappingEntry", {0, 501}}}}});
  auto kept = release_ports(path, settings_for(unknown.root_url()), kLocal);
  EXPECT_TRUE(kept.released.empty());
  // A blank holder is listed as kept, with "None" as the holder.
  EXPECT_EQ(kept.kept, std::vector<std::string>{"VPN UDP/51820 -> None"});
  EXPECT_EQ(kept.errors, std::vector<std::string>{"SSH: GetSpecificPortMappingEntry: 501 Action Failed"});
  for (const auto& a : actions(unknown)) EXPECT_EQ(a.rfind("DeletePortMapping", 0), std::string::npos) << a;

  // "5" is a YAML scalar, not a list: the file is rejected, naming its path, and router stays
  // false.
  auto unreadable = release_ports(dir.write("bad.yaml", "5\n"), settings_for(igd.root_url()), kLocal);
  EXPECT_FALSE(unreadable.router);
  EXPECT_EQ(unreadable.errors, std::vector<std::string>{(dir / "bad.yaml").string() + ": se esperaba una lista de puertos"});

  igd.stop();
  // With no router, release reports router false and no error, unlike apply_ports above.
  auto none = release_ports(path, settings_for(igd.root_url()), kLocal);
  EXPECT_FALSE(none.router);
  EXPECT_TRUE(none.errors.empty() && none.released.empty());
}

TEST(FindIgd, PrefersIpConnectionThenPpp) {
  struct Case {
    std::vector<std::string> services;
    std::optional<IgdService::Kind> kind;
  };
  // IP connection wins in either order; PPP only when alone; no service yields nullopt.
  const Case cases[] = {{{"ppp", "ip"}, IgdService::Kind::IpConnection},
                        {{"ip", "ppp"}, IgdService::Kind::IpConnection},
                        {{"ppp"}, IgdService::Kind::PppConnection},
                        {{}, std::nullopt}};
  for (const auto& c : cases) {
    FakeIgd igd(json{{"services", c.services}});
    auto svc = find_igd(settings_for(igd.root_url()));
    ASSERT_EQ(svc.has_value(), c.kind.has_value());
    if (svc) {
      EXPECT_EQ(svc->kind(), *c.kind);
      EXPECT_EQ(svc->get_external_ip_address(), "1.2.3.4");
    }
  }
}

// The service: status file after each cycle, the hook only on a change of state.
TEST(UpnpServiceTest, StatusFileAndHook) {
  FakeIgd igd(json::object());
  TempDir dir;
  auto path = dir.write("data/UPNP_conf.yaml",
                        "- {Name: VPN, Protocol: UDP, ExternalPort: 51820, Active: true}\n"
                        "- {Name: Cámara, ExternalPort: 8554, Active: true}\n");
  std::atomic<int> hooks{0};
  std::optional<ApplyResult> hooked;
  std::mutex mu;
  log::Capture capture;
  // Counts log entries that start with "UPnP: " as the cycles finished so far.
  auto cycles = [&] {
    int n = 0;
    for (const auto& e : capture.entries()) n += e.message.rfind("UPnP: ", 0) == 0;
    return n;
  };
  YAML::Node n;
  n["upnp"]["root_url"] = igd.root_url();
  n["network"]["probe_host"] = "127.0.0.1";
  // A 3600 s interval leaves start() and trigger() as the only causes of cycles in this test; the
  // hook throws to show that its failure is caught.
  UpnpService service(path, Settings(n), 3600, [&](const ApplyResult& r) {
    std::lock_guard lock(mu);
    hooked = r;
    ++hooks;
    throw std::runtime_error("host busy");
  });
  EXPECT_EQ(service.interval(), 3600);
  EXPECT_FALSE(service.last_result());
  service.start();
  auto estado = dir / "data" / "upnp_estado.json";
  ASSERT_TRUE(testing::wait_until([&] { return cycles() == 1 && fs::exists(estado); }, 10));
  std::string text = testing::slurp(estado);
  // Every byte is below 0x80: "Cámara" must be written escaped, keeping the file ASCII.
  for (unsigned char ch : text) EXPECT_LT(ch, 0x80) << text;
  auto j = nlohmann::ordered_json::parse(text);
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  // ordered_json keeps the file's key order, which is checked as written.
  EXPECT_EQ(keys, (std::vector<std::string>{"router", "opened", "closed", "errors", "ts"}));
  EXPECT_EQ(j["opened"], nlohmann::ordered_json::array({"VPN UDP/51820", "Cámara TCP/8554"}));
  // ts is Unix time in seconds, within 5 s of now.
  EXPECT_NEAR(j["ts"].get<double>(), double(std::time(nullptr)), 5);
  EXPECT_EQ(ApplyResult::from_json(json::parse(text)), service.last_result());
  EXPECT_EQ(hooks, 0);  // never on the first cycle

  // A change in errors only: no hook.
  std::ofstream(path, std::ios::app) << "- {Name: BAD, Active: true}\n";
  service.trigger();
  ASSERT_TRUE(testing::wait_until([&] { return cycles() == 2; }, 10));
  EXPECT_EQ(service.last_result()->errors.size(), 1u);

  // A port moving from opened to closed: the hook, once; its failure is only a warning.
  ASSERT_TRUE(set_port_active(path, "VPN", false));
  service.trigger();
  ASSERT_TRUE(testing::wait_until([&] { return hooks == 1; }, 10));
  EXPECT_EQ(hooked->closed, std::vector<std::string>{"VPN UDP/51820"});
  EXPECT_TRUE(capture.contains(log::Level::Info, "el estado de UPnP ha cambiado: se pide revisar el modo"));
  EXPECT_TRUE(capture.contains(log::Level::Warning, "no se pudo avisar del cambio de UPnP: host busy"));

  // Ports file gone: the cycle fails, the status file and last_result keep their content.
  auto before = testing::slurp(estado);
  // Removing the ports file makes the next cycle fail.
  fs::remove(path);
  service.trigger();
  ASSERT_TRUE(testing::wait_until([&] { return service.last_error().has_value(); }, 10));
  EXPECT_EQ(testing::slurp(estado), before);
  EXPECT_EQ(service.last_result()->closed, std::vector<std::string>{"VPN UDP/51820"});
  // Still 1 after the errors-only cycle and the failed cycle.
  EXPECT_EQ(hooks, 1);  // so the cycle whose only change was in errors did not call it
  service.stop();
  EXPECT_FALSE(service.running());
}

}  // namespace
}  // namespace zelto
