// The ports file: reading its shapes, rewriting it faithfully, switching entries.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/log.h"
#include "support/bed.h"
#include "upnp/upnp.h"

namespace zelto {
namespace {
using testing::TempDir;

// One table row: the file text and how many entries load_ports must return for it, where -1 means
// load_ports must throw std::runtime_error carrying the exact wrong-shape message.
struct ShapeCase {
  const char* name;
  const char* text;
  int entries;  // -1: rejected with the wrong-shape message
};

// Two shapes are accepted: a mapping whose ports key holds a list, or a bare list. An empty file,
// a file of comments only and a null ports all give zero entries. Scalars, a mapping with no ports
// key, or a ports that is itself a mapping are rejected.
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
    // Every case rewrites the same file name, so the expected message can be built from
    // path.string() each time.
    auto path = dir.write("UPNP_conf.yaml", c.text);
    if (c.entries >= 0) {
      EXPECT_EQ(load_ports(path).size(), size_t(c.entries));
    } else {
      try {
        load_ports(path);
        // Reached only when load_ports returns for a shape that should be rejected.
        ADD_FAILURE() << "accepted";
      } catch (const std::runtime_error& e) {
        // The comparison is exact: the path, a colon, then fixed Spanish text. Any change to the
        // prefix or the wording fails here.
        EXPECT_EQ(std::string(e.what()), path.string() + ": se esperaba una lista de puertos");
      }
    }
  }
}

// Neither failure is turned into an empty list. A missing file only has to throw some
// std::exception, but malformed YAML must surface as the YAML library's own exception type.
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
  // The target sits in directories that do not exist yet, so save_ports has to create the parent
  // directories itself.
  auto out = dir / "sub" / "folder" / "UPNP_conf.yaml";
  save_ports(out, load_ports(path));
  std::string text = testing::slurp(out);
  EXPECT_NE(text.find("Vpn del señor"), std::string::npos) << text;  // UTF-8 as is, not escaped
  // No sibling .tmp file may be left beside the target once the save returns.
  EXPECT_FALSE(fs::exists(out.string() + ".tmp"));

  auto back = load_ports(out);
  ASSERT_EQ(back.size(), 2u);
  std::vector<std::string> keys;
  // Iterating a yaml-cpp map yields its pairs in document order. Collecting the keys checks that a
  // load, save and load round trip keeps the order, including the keys Zeta and Alpha that the
  // code never reads.
  for (const auto& kv : back[0]) keys.push_back(kv.first.as<std::string>());
  EXPECT_EQ(keys, (std::vector<std::string>{"Name", "Protocol", "ExternalPort", "Zeta", "Alpha", "Description", "Code", "Active"}));
  EXPECT_EQ(back[0]["Alpha"]["nested"].size(), 2u);
  // A quoted "yes" stays text: read back it is not the boolean true.
  EXPECT_EQ(back[0]["Code"].Tag(), "!");
  EXPECT_EQ(back[1]["Name"].as<std::string>(), "SSH");
}

// Two entries share the name VPN, and the second has no Active key at all, so the switch must
// reach both and add the key where it is absent.
TEST(PortsFile, SetPortActiveSwitchesEverySharedNameAndLeavesFileAloneOnNoMatch) {
  TempDir dir;
  const std::string original =
      "- {Name: VPN, ExternalPort: 51820, Active: false}\n- {Name: SSH, ExternalPort: 22, Active: true}\n"
      "- {Name: VPN, ExternalPort: 51821}\n";
  auto path = dir.write("UPNP_conf.yaml", original);

  // No entry is named WEB, so the call returns false and the file must stay byte for byte as it
  // was: a miss must not rewrite the file.
  EXPECT_FALSE(set_port_active(path, "WEB", true));
  EXPECT_EQ(testing::slurp(path), original);

  EXPECT_TRUE(set_port_active(path, "VPN", true));
  auto entries = load_ports(path);
  EXPECT_TRUE(entries[0]["Active"].as<bool>());
  EXPECT_TRUE(entries[2]["Active"].as<bool>());
  // SSH was already true and stays so. Entry order and the other fields, such as 51821, survive
  // the rewrite.
  EXPECT_TRUE(entries[1]["Active"].as<bool>());
  EXPECT_EQ(entries[2]["ExternalPort"].as<int>(), 51821);

  // A missing file throws instead of returning false, which is kept for "no entry has that name".
  EXPECT_THROW(set_port_active(dir / "missing.yaml", "VPN", true), std::exception);
}

// A few bytes of aliases stand for a huge tree once walked or written back: refused, and the
// file is left as it was.
TEST(PortsFile, AnchorsAndAliasesAreRefused) {
  TempDir dir;
  // Three levels of eight-fold aliases: b stands for 8 × 8 = 64 x's and c for 8 × 64 = 512, all
  // written in a few short lines.
  std::string bomb = "a: &a [x, x, x, x, x, x, x, x]\nb: &b [*a, *a, *a, *a, *a, *a, *a, *a]\n"
                     "c: &c [*b, *b, *b, *b, *b, *b, *b, *b]\nports:\n- {Name: VPN, ExternalPort: 1, Extra: *c}\n";
  // The refusal is not limited to expanding bombs: a lone anchor with no alias, and a merge key,
  // are refused too.
  const std::pair<const char*, std::string> cases[] = {
      {"alias bomb", bomb},
      {"anchor only", "- &e {Name: VPN, ExternalPort: 51820}\n"},
      {"merge key", "- &e {Name: VPN, ExternalPort: 51820}\n- {<<: *e, Name: SSH}\n"},
  };
  for (const auto& [name, text] : cases) {
    SCOPED_TRACE(name);
    auto path = dir.write("UPNP_conf.yaml", text);
    EXPECT_THROW(load_ports(path), YamlRefused);
    EXPECT_THROW(set_port_active(path, "VPN", true), YamlRefused);
    // The failed set_port_active must not have touched the file.
    EXPECT_EQ(testing::slurp(path), text);
    // The capture collects log lines from here on. ports_status does not throw: it logs a warning
    // and returns an empty status.
    log::Capture capture;
    EXPECT_TRUE(ports_status(path).empty());
    EXPECT_TRUE(capture.contains(log::Level::Warning, "no se admiten anclas ni alias"));
  }
}

// Every scalar reads back as the same text after any number of rewrites, whether it came
// quoted from the file or was set in code.
TEST(PortsFile, AwkwardScalarsSurviveRewrites) {
  // These values are hard to write back: carriage returns, words a plain scalar would read as
  // null, bool or number, leading and trailing spaces, the empty string, leading comment or
  // indicator characters, newline, tab, non-ASCII text, and the Unicode line-break characters
  // U+0085 and U+2028.
  const std::string values[] = {"a\rb", "x\r", "\r", "null", "~", "yes", "0x10", " lead", "trail ", "", "#x",
                                ": x", "- x", "a\nb", "tab\there", "Cámara señor ✓", "a\u0085z", "a\u2028z"};
  TempDir dir;
  for (const auto& v : values) {
    // Dumping as JSON keeps control characters readable in the failure trace.
    SCOPED_TRACE(nlohmann::json(v).dump());
    // Quoted in the file (JSON's escapes are YAML's double-quoted ones).
    auto path = dir.write("UPNP_conf.yaml", "- {Name: VPN, ExternalPort: 1, Description: " + nlohmann::json(v).dump() + "}\n");
    // First check that the quoted input itself parses to v, so any later mismatch can only come
    // from writing.
    ASSERT_EQ(load_ports(path)[0]["Description"].Scalar(), v);
    // Two rewrites in a row, setting Active true then false.
    for (bool active : {true, false}) ASSERT_TRUE(set_port_active(path, "VPN", active));
    auto back = load_ports(path)[0]["Description"];
    EXPECT_TRUE(back.IsScalar());
    EXPECT_EQ(back.Scalar(), v);
    EXPECT_EQ(back.Tag(), "!");  // still text: "yes" and "0x10" are not a boolean and a number

    // Set in code, with no quoting of its own.
    YAML::Node entry;
    entry["Name"] = "VPN";
    entry["Description"] = v;
    // v is also used as a key, so keys must be quoted as carefully as values, even when v is
    // empty.
    entry[v] = "key";
    save_ports(path, {entry});
    // Again two rewrites through set_port_active, starting this time from save_ports' own output.
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(set_port_active(path, "VPN", true));
    auto again = load_ports(path)[0];
    EXPECT_TRUE(again["Description"].IsScalar());
    EXPECT_EQ(again["Description"].Scalar(), v);
    EXPECT_EQ(again[v].Scalar(), "key");
    // The Active key did not exist in this entry; set_port_active added it.
    EXPECT_TRUE(again["Active"].as<bool>());
  }
}

// Port orders from several processes switch entries of one file: each read-change-write
// happens under the file's lock, so no change is lost.
TEST(PortsFile, ConcurrentWritersLoseNoChange) {
  TempDir dir;
  // Each writer does 25 rounds plus one final switch, so 4 × 26 = 104 read-change-write cycles
  // reach the same file.
  constexpr int kWriters = 4, kRounds = 25;
  std::string text;
  // Entries P0 to P3 on ports 1000 to 1003, then ALL on 2000, all inactive.
  for (int w = 0; w < kWriters; ++w) text += "- {Name: P" + std::to_string(w) + ", ExternalPort: " + std::to_string(1000 + w) + ", Active: false}\n";
  text += "- {Name: ALL, ExternalPort: 2000, Active: false}\n";
  auto path = dir.write("UPNP_conf.yaml", text);
  std::vector<pid_t> children;
  for (int w = 0; w < kWriters; ++w) {
    // After fork the child runs the loop on its own. It leaves through _exit so it never returns
    // into the test framework or runs the parent's exit handlers.
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      int code = 0;
      try {
        for (int r = 0; r < kRounds; ++r) {
          // Round r sets true when r is even and false when r is odd. A false return means the
          // writer's entry had vanished, and that is reported as code 1.
          if (!set_port_active(path, "P" + std::to_string(w), r % 2 == 0)) code = 1;
        }
        // Last round: every writer leaves its entry true.
        if (!set_port_active(path, "P" + std::to_string(w), true)) code = 1;
      } catch (...) {
        // An exception, for example from a read of a half-written file, is reported as code 2.
        code = 2;
      }
      ::_exit(code);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  auto entries = load_ports(path);
  ASSERT_EQ(entries.size(), size_t(kWriters + 1));
  // Each writer's last switch set true, so a false here means another writer's stale write
  // overwrote it.
  for (int w = 0; w < kWriters; ++w) EXPECT_TRUE(entries[w]["Active"].as<bool>()) << "P" << w << "'s change was lost";
  // No writer names ALL, so it must still be false: nobody changed entries other than their own.
  EXPECT_FALSE(entries[kWriters]["Active"].as<bool>());
  EXPECT_TRUE(fs::exists(path.string() + ".lock"));  // beside the file, where its writers meet
}

TEST(PortsFile, StatusKeyedByNameLaterEntryWins) {
  TempDir dir;
  auto path = dir.write("UPNP_conf.yaml",
                        "- {Name: VPN, ExternalPort: 1, Active: true}\n- {Name: SSH, ExternalPort: 2}\n"
                        "- {ExternalPort: 3, Active: true}\n- {Name: VPN, ExternalPort: 4, Active: false}\n");
  // VPN is true in the first entry and false in the fourth; the later one wins. SSH has no Active
  // key and counts as false. The entry with no Name is left out.
  EXPECT_EQ(ports_status(path), (PortsStatus{{"VPN", false}, {"SSH", false}}));

  log::Capture capture;
  // A wrong-shape file gives an empty status and a warning that begins "No se pudo leer <path>: ".
  EXPECT_TRUE(ports_status(dir.write("bad.yaml", "7\n")).empty());
  EXPECT_TRUE(capture.contains(log::Level::Warning, "No se pudo leer " + (dir / "bad.yaml").string() + ": "));
}

TEST(ApplySummary, LeavesErrorsOutAndIgnoresOrder) {
  // Positional fields are router, opened, closed and errors, in the order the JSON at the end
  // shows them.
  ApplyResult a{true, {"VPN UDP/51820", "SSH TCP/22"}, {}, {"x"}};
  ApplyResult b{true, {"SSH TCP/22", "VPN UDP/51820"}, {}, {"y", "z"}};
  // a and b differ only in the order of opened and in their errors, and the summary ignores both.
  EXPECT_EQ(_resumen(a), _resumen(b));
  // A result without a router must summarise differently.
  EXPECT_NE(_resumen(a), _resumen(ApplyResult{false, {}, {}, {}}));
  EXPECT_FALSE(_resumen(std::nullopt).has_value());
  // The JSON keys come out in a fixed order, and the list order is kept as given.
  EXPECT_EQ(a.to_json().dump(), R"({"router":true,"opened":["VPN UDP/51820","SSH TCP/22"],"closed":[],"errors":["x"]})");
  EXPECT_EQ(ApplyResult::from_json(nlohmann::json::parse(a.to_json().dump())), a);
}

}  // namespace
}  // namespace zelto
