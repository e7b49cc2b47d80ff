// The ports file: reading its shapes, rewriting it faithfully, switching entries.
#include <gtest/gtest.h>

#include "common/log.h"
#include "support/bed.h"
#include "upnp/upnp.h"

namespace zelto {
namespace {
using testing::TempDir;

struct ShapeCase {
  const char* name;
  const char* text;
  int entries;  // -1: rejected with the wrong-shape message
};

TEST(PortsFile, TopLevelShapes) {
  const ShapeCase cases[] = {
      {"mapping with ports", "ports:\n- {Name: VPN, ExternalPort: 51820}\n- {Name: SSH, ExternalPort: 22}\n", 2},
      {"bare list", "- {Name: VPN, ExternalPort: 51820}\n", 1},
      {"empty file", "", 0},
      {"comments only", "# nothing yet\n", 0},
      {"ports is null", "ports:\n", 0},
      {"number", "42\n", -1},
      {"text", "hola\n", -1},
      {"mapping without ports", "VPN: 51820\n", -1},
      {"ports is a mapping", "ports: {Name: VPN}\n", -1},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto path = dir.write("UPNP_conf.yaml", c.text);
    if (c.entries >= 0) {
      EXPECT_EQ(load_ports(path).size(), size_t(c.entries));
    } else {
      try {
        load_ports(path);
        ADD_FAILURE() << "accepted";
      } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), path.string() + ": se esperaba una lista de puertos");
      }
    }
  }
}

TEST(PortsFile, ReadErrorsReachTheCaller) {
  TempDir dir;
  EXPECT_THROW(load_ports(dir / "missing.yaml"), std::exception);
  EXPECT_THROW(load_ports(dir.write("bad.yaml", "- {Name: [unclosed\n")), YAML::Exception);
}

TEST(PortsFile, SaveKeepsOrderExtraKeysTextAndUtf8) {
  TempDir dir;
  auto path = dir.write("in.yaml",
                        "ports:\n"
                        "- Name: VPN\n  Protocol: UDP\n  ExternalPort: 51820\n  Zeta: 1\n  Alpha: {nested: [1, 2]}\n"
                        "  Description: \"Vpn del señor\"\n  Code: \"yes\"\n  Active: false\n"
                        "- Name: SSH\n  ExternalPort: 22\n");
  auto out = dir / "sub" / "folder" / "UPNP_conf.yaml";
  save_ports(out, load_ports(path));
  std::string text = testing::slurp(out);
  EXPECT_NE(text.find("Vpn del señor"), std::string::npos) << text;  // UTF-8 as is, not escaped
  EXPECT_FALSE(fs::exists(out.string() + ".tmp"));

  auto back = load_ports(out);
  ASSERT_EQ(back.size(), 2u);
  std::vector<std::string> keys;
  for (const auto& kv : back[0]) keys.push_back(kv.first.as<std::string>());
  EXPECT_EQ(keys, (std::vector<std::string>{"Name", "Protocol", "ExternalPort", "Zeta", "Alpha", "Description", "Code", "Active"}));
  EXPECT_EQ(back[0]["Alpha"]["nested"].size(), 2u);
  // A quoted "yes" stays text: read back it is not the boolean true.
  EXPECT_EQ(back[0]["Code"].Tag(), "!");
  EXPECT_EQ(back[1]["Name"].as<std::string>(), "SSH");
}

TEST(PortsFile, SetPortActiveSwitchesEverySharedNameAndLeavesFileAloneOnNoMatch) {
  TempDir dir;
  const std::string original =
      "- {Name: VPN, ExternalPort: 51820, Active: false}\n- {Name: SSH, ExternalPort: 22, Active: true}\n"
      "- {Name: VPN, ExternalPort: 51821}\n";
  auto path = dir.write("UPNP_conf.yaml", original);

  EXPECT_FALSE(set_port_active(path, "WEB", true));
  EXPECT_EQ(testing::slurp(path), original);

  EXPECT_TRUE(set_port_active(path, "VPN", true));
  auto entries = load_ports(path);
  EXPECT_TRUE(entries[0]["Active"].as<bool>());
  EXPECT_TRUE(entries[2]["Active"].as<bool>());
  EXPECT_TRUE(entries[1]["Active"].as<bool>());
  EXPECT_EQ(entries[2]["ExternalPort"].as<int>(), 51821);

  EXPECT_THROW(set_port_active(dir / "missing.yaml", "VPN", true), std::exception);
}

TEST(PortsFile, StatusKeyedByNameLaterEntryWins) {
  TempDir dir;
  auto path = dir.write("UPNP_conf.yaml",
                        "- {Name: VPN, ExternalPort: 1, Active: true}\n- {Name: SSH, ExternalPort: 2}\n"
                        "- {ExternalPort: 3, Active: true}\n- {Name: VPN, ExternalPort: 4, Active: false}\n");
  EXPECT_EQ(ports_status(path), (PortsStatus{{"VPN", false}, {"SSH", false}}));

  log::Capture capture;
  EXPECT_TRUE(ports_status(dir.write("bad.yaml", "7\n")).empty());
  EXPECT_TRUE(capture.contains(log::Level::Warning, "No se pudo leer " + (dir / "bad.yaml").string() + ": "));
}

TEST(ApplySummary, LeavesErrorsOutAndIgnoresOrder) {
  ApplyResult a{true, {"VPN UDP/51820", "SSH TCP/22"}, {}, {"x"}};
  ApplyResult b{true, {"SSH TCP/22", "VPN UDP/51820"}, {}, {"y", "z"}};
  EXPECT_EQ(_resumen(a), _resumen(b));
  EXPECT_NE(_resumen(a), _resumen(ApplyResult{false, {}, {}, {}}));
  EXPECT_FALSE(_resumen(std::nullopt).has_value());
  EXPECT_EQ(a.to_json().dump(), R"({"router":true,"opened":["VPN UDP/51820","SSH TCP/22"],"closed":[],"errors":["x"]})");
  EXPECT_EQ(ApplyResult::from_json(nlohmann::json::parse(a.to_json().dump())), a);
}

}  // namespace
}  // namespace zelto
