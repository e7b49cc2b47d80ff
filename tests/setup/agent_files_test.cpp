// agent.yaml and the ports file as setup leaves them, and their reading back.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "common/log.h"
#include "common/text.h"
#include "common/yaml_safe.h"
#include "setup/agent_files.h"
#include "setup/backend_client.h"
#include "support/bed.h"
#include "upnp/upnp.h"

namespace zelto {
namespace {

using namespace zelto::testing;
using nlohmann::json;

// Every test starts from this ready record and changes one key, so only the changed key decides
// the outcome. The writer must drop the "state" key, and it must put out the rest in its own order
// rather than the record's.
json ready_record() {
  return json{{"state", "ready"},       {"vpn_name", "Casa"},      {"vpn_port", 51820},
              {"device_token", "dt-1"}, {"email", "ana@example.com"}, {"ws_token", "ws*1*2*3"}};
}

// Each test gets a fresh temporary directory, so agent.yaml and the ports file start absent and
// land under dir/etc.
class AgentFilesTest : public ::testing::Test {
 protected:
  AgentFilesTest() {
    // The ports file path is set apart from data_dir, so the fixture aims both at the same etc
    // directory to make agent() and ports() match what the code under test writes.
    YAML::Node data(YAML::NodeType::Map);
    data["data_dir"] = (dir / "etc").string();
    data["upnp_conf"] = (dir / "etc/UPNP_conf.yaml").string();
    settings = Settings(data);
  }
  fs::path agent() const { return dir / "etc/agent.yaml"; }
  fs::path ports() const { return dir / "etc/UPNP_conf.yaml"; }
  // Masking with 07777 keeps only the permission bits, so the result compares directly with 0600.
  // A failed stat is reported as a test failure and then yields 0.
  mode_t mode_of(const fs::path& p) const {
    struct stat st{};
    EXPECT_EQ(stat(p.c_str(), &st), 0);
    return st.st_mode & 07777;
  }
  TempDir dir;
  Settings settings;
};

TEST_F(AgentFilesTest, WritesTheFiveKeysInOrderOwnerOnly) {
  mode_t old = umask(0);  // the mode must not depend on the caller's umask
  fs::path path = write_agent_files(settings, ready_record());
  // The umask is restored at once so that no later test in the process inherits 0.
  umask(old);
  EXPECT_EQ(path, agent());
  // The keys come out as device_token, email, ws_token, vpn_name, vpn_port, whatever order the
  // record had. Strings are double-quoted and the port is a bare integer.
  EXPECT_EQ(slurp(path),
            "device_token: \"dt-1\"\n"
            "email: \"ana@example.com\"\n"
            "ws_token: \"ws*1*2*3\"\n"
            "vpn_name: \"Casa\"\n"
            "vpn_port: 51820\n");
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_FALSE(fs::exists(ports()));  // no upnp_config in the record
}

TEST_F(AgentFilesTest, OptionalKeysOfTheWrongTypeBecomeNull) {
  struct Case {
    json name;
    json port;
  };
  // The ports cover null, a numeric string, 70000, 0 and a fraction, and each must come back null.
  // Only a name that is a string survives. For example, {"x", 51820.5} keeps "x" but nulls the
  // port.
  for (const auto& tc : std::vector<Case>{{nullptr, nullptr}, {5, "51820"}, {json::array(), 70000}, {json::object(), 0},
                                          {"x", 51820.5}}) {
    json rec = ready_record();
    rec["vpn_name"] = tc.name;
    rec["vpn_port"] = tc.port;
    write_agent_files(settings, rec);
    YAML::Node back = load_yaml_file(agent());
    EXPECT_EQ(back["vpn_name"].IsNull(), !tc.name.is_string()) << tc.name;
    EXPECT_TRUE(back["vpn_port"].IsNull()) << tc.port;
  }
  // With both keys erased the file still names them, as explicit nulls, so readers always meet the
  // same five keys.
  json absent = ready_record();
  absent.erase("vpn_name");
  absent.erase("vpn_port");
  write_agent_files(settings, absent);
  EXPECT_NE(slurp(agent()).find("vpn_name: null\nvpn_port: null\n"), std::string::npos) << slurp(agent());
}

TEST_F(AgentFilesTest, NoValueCanInjectKeys) {
  json rec = ready_record();
  // The name holds a newline, a second key line and a quote followed by a comment sign. It must
  // reload as one value, leaving five keys with the original token and email.
  rec["vpn_name"] = "Casa\ndevice_token: robado\nemail: x@y\" #";
  write_agent_files(settings, rec);
  auto back = load_agent_credentials(settings);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->size(), 5u);
  EXPECT_EQ((*back)["device_token"].as<std::string>(), "dt-1");
  EXPECT_EQ((*back)["email"].as<std::string>(), "ana@example.com");
  EXPECT_EQ((*back)["vpn_name"].as<std::string>(), rec["vpn_name"].get<std::string>());

  // Texts that plain YAML would read as something else stay texts.
  rec["vpn_name"] = "yes";
  rec["ws_token"] = "null";
  write_agent_files(settings, rec);
  back = load_agent_credentials(settings);
  // Unquoted, "yes" would load as a boolean and "null" as a null node. A Tag of "!" marks a
  // non-plain (quoted) scalar, and ws_token must read back as the four-letter text.
  EXPECT_EQ((*back)["vpn_name"].Tag(), "!");
  EXPECT_EQ((*back)["ws_token"].as<std::string>(), "null");
  EXPECT_FALSE((*back)["ws_token"].IsNull());
}

TEST_F(AgentFilesTest, MissingOrUnusableCredentialsWriteNothing) {
  TempDir unused;
  // Known prior contents let the end of the test prove that no refused record touched either file.
  dir.write("etc/agent.yaml", "antes: 1\n", 0600);
  dir.write("etc/UPNP_conf.yaml", "- {Name: SSH}\n");
  // Each pair makes one required key null, empty, not a string, or a string with a CR or LF. Every
  // one must be refused exactly as a missing key is.
  std::vector<std::pair<const char*, json>> bad = {
      {"device_token", nullptr}, {"email", ""}, {"ws_token", 5}, {"device_token", "dt\ninyectado: 1"},
      {"email", "a@b\r"},        {"ws_token", json::array({"x"})},
  };
  for (const auto& [key, value] : bad) {
    json rec = ready_record();
    // upnp_config is present on each try, so the final check also shows that a refusal leaves the
    // ports file unwritten.
    rec["upnp_config"] = json::array({{{"Name", "VPN"}, {"ExternalPort", 51820}}});
    rec[key] = value;
    try {
      write_agent_files(settings, rec);
      // Reaching here means the bad value got through without an exception; the message names it.
      ADD_FAILURE() << key << " " << value;
    } catch (const SetupError& e) {
      EXPECT_STREQ(e.what(), "El backend no devolvio las credenciales del equipo (device_token, email, ws_token).");
    }
    json lacking = ready_record();
    // Removing the key entirely must throw the same error type.
    lacking.erase(key);
    EXPECT_THROW(write_agent_files(settings, lacking), SetupError);
  }
  EXPECT_EQ(slurp(agent()), "antes: 1\n");
  EXPECT_EQ(slurp(ports()), "- {Name: SSH}\n");
}

TEST_F(AgentFilesTest, PortsFileFromTheRecord) {
  json entry = {{"Description", "Vpn server"}, {"Active", true},       {"Protocol", "UDP"},   {"Name", "VPN"},
                {"ExternalPort", 51820},       {"InternalPort", 51820}, {"NewLeaseDuration", 130}, {"Extra", "si"},
                {"Aaa", "yes"}};
  // The named keys come first in a fixed order and any others follow, here Aaa before Extra. "yes"
  // is quoted so it reloads as text.
  const std::string expected =
      "- Name: \"VPN\"\n"
      "  Protocol: \"UDP\"\n"
      "  ExternalPort: 51820\n"
      "  InternalPort: 51820\n"
      "  Active: true\n"
      "  Description: \"Vpn server\"\n"
      "  NewLeaseDuration: 130\n"
      "  Aaa: \"yes\"\n"
      "  Extra: \"si\"\n";
  // Two shapes are accepted: a bare list, whose non-object item is skipped, and an object holding
  // the list under "ports". Both must give the identical file.
  for (const json& cfg : {json::array({entry, "not an entry"}), json{{"ports", json::array({entry})}}}) {
    // Removing the file first makes each shape be judged on its own output, not on the previous
    // iteration's.
    fs::remove(ports());
    json rec = ready_record();
    rec["upnp_config"] = cfg;
    write_agent_files(settings, rec);
    EXPECT_EQ(slurp(ports()), expected) << cfg;
    PortList back = load_ports(ports());
    ASSERT_EQ(back.size(), 1u);
    EXPECT_EQ(back[0]["Aaa"].as<std::string>(), "yes");
    EXPECT_EQ(ports_status(ports()), (PortsStatus{{"VPN", true}}));
  }

  // Absent, empty, or of no usable shape: the ports file stays as it was.
  dir.write("etc/UPNP_conf.yaml", "- {Name: SSH}\n");
  // Null, an empty list, an empty "ports" list, an object without "ports", a string, and a list
  // without objects all give no entry, so the hand-written file must stay.
  for (const json& cfg : {json(nullptr), json::array(), json{{"ports", json::array()}}, json{{"otra", 1}}, json("texto"),
                          json::array({1, "x"})}) {
    json rec = ready_record();
    rec["upnp_config"] = cfg;
    write_agent_files(settings, rec);
    EXPECT_EQ(slurp(ports()), "- {Name: SSH}\n") << cfg;
  }
}

TEST_F(AgentFilesTest, LoadCredentials) {
  // With no file the loader returns an empty result instead of throwing.
  EXPECT_FALSE(load_agent_credentials(settings));  // no file
  struct Case {
    std::string text;
    bool present;
  };
  // As the cases show, a file counts when it is a mapping with non-empty text for both
  // device_token and email. A missing email, an empty or list token, a top-level list and an empty
  // file all give nothing.
  for (const auto& tc : std::vector<Case>{
           {"device_token: a\nemail: b\n", true},
           {"device_token: a\n", false},
           {"device_token: ''\nemail: b\n", false},
           {"device_token: [a]\nemail: b\n", false},
           {"- device_token\n", false},
           {"", false},
       }) {
    dir.write("etc/agent.yaml", tc.text, 0600);
    EXPECT_EQ(bool(load_agent_credentials(settings)), tc.present) << tc.text;
  }
  // Malformed YAML surfaces yaml-cpp's own exception. A well-formed file that uses an anchor and
  // alias is refused with YamlRefused instead.
  dir.write("etc/agent.yaml", "device_token: [a\n", 0600);
  EXPECT_THROW(load_agent_credentials(settings), YAML::Exception);
  dir.write("etc/agent.yaml", "device_token: &t a\nemail: *t\n", 0600);
  EXPECT_THROW(load_agent_credentials(settings), YamlRefused);
}

TEST_F(AgentFilesTest, RecordRelayEndpoint) {
  write_agent_files(settings, ready_record());
  // With no relay_endpoint yet, the key is appended after the five written ones. nullopt then
  // writes an explicit null rather than removing it.
  _recordar_relay(settings, std::string("198.51.100.1:40001"));
  EXPECT_EQ(slurp(agent()),
            "device_token: \"dt-1\"\n"
            "email: \"ana@example.com\"\n"
            "ws_token: \"ws*1*2*3\"\n"
            "vpn_name: \"Casa\"\n"
            "vpn_port: 51820\n"
            "relay_endpoint: \"198.51.100.1:40001\"\n");
  _recordar_relay(settings, std::nullopt);
  EXPECT_TRUE(ends_with(slurp(agent()), "vpn_port: 51820\nrelay_endpoint: null\n")) << slurp(agent());

  // An existing key keeps its place; what a person added stays.
  dir.write("etc/agent.yaml", "device_token: a\nrelay_endpoint: viejo\nemail: b\nnota: [1, 2]\n", 0644);
  // The endpoint text carries a newline and a second email line. It must reload as one string,
  // with email still "b".
  _recordar_relay(settings, std::string("h:1\nemail: robado"));
  auto back = load_agent_credentials(settings);
  ASSERT_TRUE(back);
  std::vector<std::string> keys;
  for (const auto& kv : *back) keys.push_back(kv.first.as<std::string>());
  // An existing relay_endpoint keeps its second place, and the extra "nota" key the file had is
  // kept.
  EXPECT_EQ(keys, (std::vector<std::string>{"device_token", "relay_endpoint", "email", "nota"}));
  EXPECT_EQ((*back)["relay_endpoint"].as<std::string>(), "h:1\nemail: robado");
  EXPECT_EQ((*back)["email"].as<std::string>(), "b");
  EXPECT_EQ(mode_of(agent()), 0600u);

  // An empty file is handled as an empty mapping, so only the relay key results.
  dir.write("etc/agent.yaml", "", 0600);
  _recordar_relay(settings, std::nullopt);
  EXPECT_EQ(slurp(agent()), "relay_endpoint: null\n");
}

TEST_F(AgentFilesTest, RecordRelayFailuresAreOnlyLogged) {
  log::Capture logs;
  // With no agent.yaml, recording the relay creates no file.
  _recordar_relay(settings, std::string("h:1"));  // no file
  EXPECT_FALSE(fs::exists(agent()));
  // A top-level list, and a file with anchors, are each left byte for byte.
  dir.write("etc/agent.yaml", "- lista\n", 0600);
  _recordar_relay(settings, std::string("h:1"));
  EXPECT_EQ(slurp(agent()), "- lista\n");
  dir.write("etc/agent.yaml", "a: &x 1\nb: *x\n", 0600);
  _recordar_relay(settings, std::string("h:1"));
  EXPECT_EQ(slurp(agent()), "a: &x 1\nb: *x\n");
  auto entries = logs.entries();
  // Each of the three failures yields exactly one debug entry prefixed with the file path. None of
  // them reaches the caller as an exception.
  ASSERT_EQ(entries.size(), 3u) << logs.text();
  for (const auto& e : entries) {
    EXPECT_EQ(e.level, log::Level::Debug);
    EXPECT_TRUE(starts_with(e.message, "no se pudo apuntar el relay en " + agent().string() + ": ")) << e.message;
  }
}

}  // namespace
}  // namespace zelto
