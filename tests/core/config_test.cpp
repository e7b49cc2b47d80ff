/*
 * Checks how Settings reads its configuration: defaults per platform, backend URL rules, deep
 * merge of overrides, refusal of anchors and of out-of-range numbers, coercion of booleans and
 * text, WireGuard backend detection, and the device id file. Most tests build Settings directly
 * from a YAML string through from_yaml; others call Settings::load on files written into a
 * TempDir. ScopedEnv, PlatformScope and StandInTools each set environment, platform or tools for
 * the block they live in, so the assertions in a block depend on their order within it.
 */
#include "core/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "common/platform.h"
#include "common/text.h"
#include "common/yaml_safe.h"
#include "support/bed.h"

using namespace zelto;
using zelto::testing::PlatformScope;
using zelto::testing::ScopedEnv;
using zelto::testing::StandInTools;
using zelto::testing::TempDir;

namespace {

// Pairs each parsed text with a config path that does not exist.
Settings from_yaml(const std::string& text) { return Settings(YAML::Load(text), fs::path("/nonexistent/config.yaml")); }

}  // namespace

TEST(Settings, DefaultsOnLinuxWithoutAnyFile) {
  ScopedEnv no_config("ZELTO_CONFIG", std::nullopt);
  // With no file present, every value checked below is a Linux default.
  Settings s = Settings::load(fs::path("/nonexistent/zelto/config.yaml"));
  EXPECT_EQ(s.data_dir(), "/etc/zelto");
  EXPECT_EQ(s.configs_dir(), "/etc/zelto/clients");
  EXPECT_EQ(s.server_conf(), "/etc/wireguard/wg0.conf");
  EXPECT_EQ(s.wg_interface(), "wg0");
  EXPECT_EQ(s.keepalive(), 25);
  EXPECT_EQ(s.client_allowed_ips(), "0.0.0.0/0, ::/0");
  // Only the shape of the DNS default is checked: several entries joined by a comma and a space.
  EXPECT_NE(s.client_dns().find(", "), std::string::npos);
  EXPECT_TRUE(s.verify_ssl());
  EXPECT_TRUE(s.backend_secure());
  EXPECT_FALSE(s.smtp());
  EXPECT_FALSE(s.endpoint_host());
  EXPECT_EQ(s.device_type(), "Linux");
  // There are three public-IP services, and the first one's URL contains json.
  EXPECT_EQ(s.public_ip_services().size(), 3u);
  EXPECT_NE(s.public_ip_services()[0].find("json"), std::string::npos);
  EXPECT_EQ(s.probe_port(), 53);
}

TEST(Settings, ConfigPathFollowsEnvironmentUnlessEmpty) {
  {
    // An empty ZELTO_CONFIG counts as unset and yields the built-in path. A non-empty value is
    // used as it is, including as Settings().path.
    ScopedEnv env("ZELTO_CONFIG", "");
    EXPECT_EQ(default_config_path(), "/etc/zelto/config.yaml");
  }
  {
    ScopedEnv env("ZELTO_CONFIG", "/tmp/other.yaml");
    EXPECT_EQ(default_config_path(), "/tmp/other.yaml");
    EXPECT_EQ(Settings().path, "/tmp/other.yaml");
  }
}

TEST(Settings, PlatformDefaults) {
  {
    PlatformScope p(Platform::Windows);
    ScopedEnv pd("PROGRAMDATA", "D:\\Data");
    Settings s = from_yaml("{}");
    // On Windows the data folder is PROGRAMDATA plus Zelto. The server config sits inside it,
    // named after the interface.
    EXPECT_EQ(s.data_dir(), fs::path("D:\\Data") / "Zelto");
    EXPECT_EQ(s.wg_interface(), "wg-server");
    EXPECT_EQ(s.server_conf(), fs::path("D:\\Data") / "Zelto" / "wg-server.conf");
    // On Windows the token candidate is the answer even when it does not exist.
    EXPECT_EQ(s.key_file(), fs::path("D:\\Data") / "Zelto" / "token");
    EXPECT_EQ(s.device_type(), "Windows");
  }
  {
    PlatformScope p(Platform::Windows);
    ScopedEnv pd("PROGRAMDATA", std::nullopt);
    // Without PROGRAMDATA, C:\ProgramData is assumed.
    EXPECT_EQ(default_data_dir(), fs::path("C:\\ProgramData") / "Zelto");
  }
  {
    PlatformScope p(Platform::MacOS);
    Settings s = from_yaml("{}");
    EXPECT_EQ(s.data_dir(), "/Library/Application Support/Zelto");
    // macOS keeps the Linux WireGuard config path but has its own data folder.
    EXPECT_EQ(s.server_conf(), "/etc/wireguard/wg0.conf");
    EXPECT_EQ(s.device_type(), "Darwin");
  }
}

// One row per backend.url value, holding what each derived accessor must return for it.
struct UrlCase {
  const char* url;
  const char* host;
  bool secure;
  const char* http;  // http_url("/api/login/")
  const char* ws;    // ws_url("ws/add-client/")
};

TEST(Settings, BackendUrlRules) {
  const UrlCase cases[] = {
      {"http://127.0.0.1:5000/", "127.0.0.1:5000", false, "http://127.0.0.1:5000/api/login/",
       "ws://127.0.0.1:5000/ws/add-client/"},
      {"127.0.0.1:5000", "127.0.0.1:5000", true, "https://127.0.0.1:5000/api/login/",
       "wss://127.0.0.1:5000/ws/add-client/"},
      {"127.0.0.1:5000/prefix", "127.0.0.1:5000/prefix", true, "https://127.0.0.1:5000/prefix/api/login/",
       "wss://127.0.0.1:5000/prefix/ws/add-client/"},
      {"  https://example.test///  ", "example.test", true, "https://example.test/api/login/",
       "wss://example.test/ws/add-client/"},
      {"ws://h:1", "h:1", false, "http://h:1/api/login/", "ws://h:1/ws/add-client/"},
      {"wss://h", "h", true, "https://h/api/login/", "wss://h/ws/add-client/"},
      // Each scheme is removed from what the previous step left.
      {"https://http://h", "h", true, "https://h/api/login/", "wss://h/ws/add-client/"},
  };
  // Surrounding spaces and trailing slashes are dropped, and a path after the host is kept. With
  // no scheme the backend counts as secure; https pairs with wss and http with ws.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    YAML::Node n;
    n["backend"]["url"] = c.url;
    Settings s(n);
    EXPECT_EQ(s.backend_host(), c.host);
    EXPECT_EQ(s.backend_secure(), c.secure);
    EXPECT_EQ(s.http_url("/api/login/"), c.http);
    EXPECT_EQ(s.ws_url("ws/add-client/"), c.ws);
  }
}

TEST(Settings, DeepMergeOfOverrides) {
  TempDir dir;
  auto file = dir.write("config.yaml", "backend:\n  url: a.test\n  verify_ssl: false\nwireguard:\n  keepalive: 10\n");
  // The override merges key by key into the file's backend section: url is replaced, while
  // verify_ssl false and wireguard.keepalive survive.
  Settings merged = Settings::load(file, YAML::Load("backend: {url: 'http://b.test'}"));
  EXPECT_EQ(merged.backend_host(), "b.test");
  EXPECT_FALSE(merged.verify_ssl());
  EXPECT_EQ(merged.keepalive(), 10);
  EXPECT_EQ(merged.path, file);

  // A non-mapping override replaces the whole section.
  Settings replaced = Settings::load(file, YAML::Load("backend: plain"));
  // With backend a plain string, verify_ssl falls back to its default of true.
  EXPECT_TRUE(replaced.verify_ssl());
  EXPECT_EQ(replaced.get_text({"backend"}).value_or(""), "plain");

  // The file itself is untouched by the merge.
  EXPECT_EQ(Settings::load(file).backend_host(), "a.test");
}

TEST(Settings, InvalidOrOddFiles) {
  TempDir dir;
  auto bad = dir.write("bad.yaml", "backend: [unclosed\n");
  // A syntax error comes out of load as YAML::Exception.
  EXPECT_THROW(Settings::load(bad), YAML::Exception);

  auto empty = dir.write("empty.yaml", "");
  // An empty file and a top-level list both give the defaults, and get finds no wireguard section
  // in a list.
  EXPECT_EQ(Settings::load(empty).wg_interface(), "wg0");

  auto list = dir.write("list.yaml", "- a\n- b\n");
  EXPECT_EQ(Settings::load(list).wg_interface(), "wg0");
  EXPECT_FALSE(Settings::load(list).get({"wireguard"}));
  // Merging a mapping override into a list root throws.
  EXPECT_THROW(Settings::load(list, YAML::Load("backend: {url: x}")), YAML::Exception);

  // A stray flow comma first: the parser yields an empty document (and used to yield them for
  // ever when asked for the next one); the read ends with the defaults.
  auto stray = dir.write("stray.yaml", ", {wireguard: {interface: wg9}}\n");
  EXPECT_EQ(Settings::load(stray).wg_interface(), "wg0");
}

// config.yaml is edited by a person: an alias could blow a few bytes up into gigabytes.
TEST(Settings, AnchorsAndAliasesAreRefused) {
  TempDir dir;
  // The whole load fails, so wireguard.keepalive is never read either.
  auto file = dir.write("config.yaml", "a: &x [1, 2]\nb: [*x, *x, *x]\nwireguard: {keepalive: 10}\n");
  EXPECT_THROW(Settings::load(file), YamlRefused);
}

// Numbers outside their range are settings errors naming the key, never a wrapped or cut value.
TEST(Settings, NumbersOutOfRangeNameTheirKey) {
  // In these rows, 0 and 65535 bound keepalive, and 25.0 counts as the integer 25. null falls back
  // to 25. 4294967321 is 2^32 + 25, which a 32-bit cut would silently turn into 25. Each refusal
  // message names the key, the range and the raw value.
  struct Case {
    const char* yaml;
    int (Settings::*read)() const;
    std::optional<int> value;  // none: refused
    const char* message;
  } cases[] = {
      {"wireguard: {keepalive: 0}", &Settings::keepalive, 0, ""},
      {"wireguard: {keepalive: 65535}", &Settings::keepalive, 65535, ""},
      {"wireguard: {keepalive: 25.0}", &Settings::keepalive, 25, ""},
      {"wireguard: {keepalive: null}", &Settings::keepalive, 25, ""},
      {"wireguard: {keepalive: 4294967321}", &Settings::keepalive, std::nullopt,
       "wireguard.keepalive debe ser un numero entero entre 0 y 65535: 4294967321"},
      {"wireguard: {keepalive: -5}", &Settings::keepalive, std::nullopt, "wireguard.keepalive debe ser"},
      {"wireguard: {keepalive: 70000}", &Settings::keepalive, std::nullopt, "wireguard.keepalive debe ser"},
      {"wireguard: {keepalive: 1e300}", &Settings::keepalive, std::nullopt, "wireguard.keepalive debe ser"},
      {"wireguard: {keepalive: .nan}", &Settings::keepalive, std::nullopt, "wireguard.keepalive debe ser"},
      {"wireguard: {keepalive: -.inf}", &Settings::keepalive, std::nullopt, "wireguard.keepalive debe ser"},
      {"wireguard: {keepalive: [1]}", &Settings::keepalive, std::nullopt, "wireguard.keepalive debe ser"},
      {"wireguard: {keepalive: often}", &Settings::keepalive, std::nullopt,
       "wireguard.keepalive debe ser un numero entero entre 0 y 65535: often"},
      {"network: {probe_port: 8053}", &Settings::probe_port, 8053, ""},
      {"network: {probe_port: 0}", &Settings::probe_port, std::nullopt,
       "network.probe_port debe ser un numero entero entre 1 y 65535: 0"},
      {"network: {probe_port: 65536}", &Settings::probe_port, std::nullopt, "network.probe_port debe ser"},
      {"network: {probe_port: dns}", &Settings::probe_port, std::nullopt, "network.probe_port debe ser"},
      {"upnp: {discovery_ms: 1000}", &Settings::upnp_discovery_ms, 1000, ""},
      {"{}", &Settings::upnp_discovery_ms, 2000, ""},
      {"upnp: {discovery_ms: 0}", &Settings::upnp_discovery_ms, std::nullopt,
       "upnp.discovery_ms debe ser un numero entero entre 100 y 30000: 0"},
      {"upnp: {discovery_ms: 86400000}", &Settings::upnp_discovery_ms, std::nullopt, "upnp.discovery_ms debe ser"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    Settings s = from_yaml(c.yaml);
    if (c.value) {
      EXPECT_EQ((s.*c.read)(), *c.value);
      continue;
    }
    // A refused value must throw a SettingsError whose text starts with the expected message;
    // returning any value fails the row.
    try {
      (s.*c.read)();
      ADD_FAILURE() << "taken";
    } catch (const SettingsError& e) {
      EXPECT_TRUE(starts_with(e.what(), c.message)) << e.what();
    }
  }
}

TEST(Settings, GetWalksMappingsAndKeepsNull) {
  Settings s = from_yaml("a: {b: {c: 3}, n: null}\nx: 5\n");
  // get walks nested mappings. A missing key, or a step into a scalar, gives an empty optional,
  // while an explicit null comes back as a present null node.
  EXPECT_EQ(s.get({"a", "b", "c"})->as<int>(), 3);
  EXPECT_FALSE(s.get({"a", "missing"}));
  EXPECT_FALSE(s.get({"x", "deeper"}));  // a level that is not a mapping
  auto n = s.get({"a", "n"});
  ASSERT_TRUE(n);
  EXPECT_TRUE(n->IsNull());
  // Changing what get returned never changes the settings.
  (*s.get({"a", "b"}))["c"] = 9;
  EXPECT_EQ(s.get({"a", "b", "c"})->as<int>(), 3);
}

TEST(Settings, BooleansTextAndIntegers) {
  struct Case {
    const char* yaml;
    bool verify;
  } cases[] = {{"false", false}, {"no", false}, {"0", false}, {"''", false}, {"null", false},
               {"true", true},   {"1", true},   {"yes", true}, {"'false'", true}, {"{a: 1}", true}};
  // YAML false, no, 0, the empty string and null read as false. true, 1, yes, the quoted string
  // 'false' and even a mapping read as true.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    Settings s = from_yaml(std::string("backend: {verify_ssl: ") + c.yaml + "}");
    EXPECT_EQ(s.verify_ssl(), c.verify);
  }
  // A quoted number still parses as an integer, while a word throws a runtime_error.
  EXPECT_EQ(from_yaml("wireguard: {keepalive: '30'}").keepalive(), 30);
  EXPECT_THROW(from_yaml("wireguard: {keepalive: often}").keepalive(), std::runtime_error);
  // A number under a text key comes back as its text.
  EXPECT_EQ(from_yaml("wireguard: {dns: 10}").client_dns(), "10");
  // A null text key falls back to its default.
  EXPECT_EQ(from_yaml("wireguard: {interface: null}").wg_interface(), "wg0");
  EXPECT_EQ(from_yaml("wireguard: {endpoint_host: vpn.example.test}").endpoint_host().value_or(""), "vpn.example.test");
}

TEST(Settings, WireGuardBackendChoice) {
  EXPECT_EQ(from_yaml("wireguard: {backend: PiVPN}").wg_backend(), "pivpn");
  EXPECT_EQ(from_yaml("wireguard: {backend: Other}").wg_backend(), "other");
  {
    StandInTools tools;
    // With no pivpn program the backend is native. Once tools.add provides pivpn, detection picks
    // pivpn, and the configs folder and device type defaults change with it.
    EXPECT_EQ(from_yaml("{}").wg_backend(), "native");
    tools.add("pivpn", "exit 0");
    Settings s = from_yaml("{}");
    EXPECT_EQ(s.wg_backend(), "pivpn");
    EXPECT_EQ(s.configs_dir(), "/home/orangepi/configs");
    EXPECT_EQ(s.device_type(), "Zero2");
    // An explicit configs_dir overrides the detected default.
    EXPECT_EQ(from_yaml("wireguard: {configs_dir: /srv/c}").configs_dir(), "/srv/c");
    PlatformScope p(Platform::Windows);
    // On Windows native is chosen even with pivpn present.
    EXPECT_EQ(from_yaml("{}").wg_backend(), "native");
  }
}

TEST(Settings, MailServerNeedsAHost) {
  // smtp() is empty unless smtp is a mapping with a non-empty host; in that case the whole mapping
  // is returned.
  EXPECT_FALSE(from_yaml("smtp: {port: 25}").smtp());
  EXPECT_FALSE(from_yaml("smtp: {host: ''}").smtp());
  EXPECT_FALSE(from_yaml("smtp: mail.test").smtp());
  auto smtp = from_yaml("smtp: {host: mail.test, port: 465}").smtp();
  ASSERT_TRUE(smtp);
  EXPECT_EQ((*smtp)["port"].as<int>(), 465);
}

TEST(Settings, DeviceIdFileLifecycle) {
  TempDir dir;
  YAML::Node n;
  n["data_dir"] = (dir.path() / "nested" / "data").string();
  Settings s(n);
  std::string first = s.device_id();
  // A fresh id is 32 lowercase hex digits. Index 12, after 8+4 digits, is the UUID version digit,
  // which is 4 for a random UUID.
  EXPECT_EQ(first.size(), 32u);
  EXPECT_EQ(first.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(first[12], '4');  // random UUID
  fs::path file = dir.path() / "nested" / "data" / "device_id";
  EXPECT_EQ(zelto::testing::slurp(file), first);  // no line end
  // Once the file is written, later calls return its content.
  EXPECT_EQ(s.device_id(), first);

  dir.write("nested/data/device_id", "  abc123  \n");
  // The file's content is trimmed, and a file holding only whitespace is replaced by a new id.
  EXPECT_EQ(s.device_id(), "abc123");

  dir.write("nested/data/device_id", " \n\t");
  std::string fresh = s.device_id();
  EXPECT_EQ(fresh.size(), 32u);
  EXPECT_EQ(zelto::testing::slurp(file), fresh);

  n["device_id"] = "from-config";
  // A device_id set in the config wins over the file.
  EXPECT_EQ(Settings(n).device_id(), "from-config");
}

TEST(Settings, DeviceIdFolderIsNotWritableByOthers) {
  TempDir dir;
  YAML::Node n;
  n["data_dir"] = (dir.path() / "nested" / "data").string();
  ::mode_t old = ::umask(0);
  Settings(n).device_id();
  ::umask(old);
  for (const auto& folder : {dir.path() / "nested", dir.path() / "nested" / "data"}) {
    struct stat st {};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    // Both the created folder and its parent must end up with mode 0755.
    EXPECT_EQ(st.st_mode & 0777, 0755u) << folder;
  }
}

TEST(Settings, DeviceIdFallsBackToHostNameUuid) {
  TempDir dir;
  auto blocker = dir.write("blocker", "a file where a folder should be");
  YAML::Node n;
  n["data_dir"] = (blocker / "data").string();
  Settings s(n);
  // data_dir cannot be created under a regular file, so the id falls back to a name-based UUID. It
  // stays the same across calls, and no folder is made.
  std::string id = s.device_id();
  EXPECT_EQ(id.size(), 32u);
  EXPECT_EQ(id[12], '5');  // name-based
  EXPECT_EQ(s.device_id(), id);
  EXPECT_FALSE(fs::exists(blocker / "data"));
}

TEST(Settings, FindExecutable) {
  StandInTools tools;
  tools.add("sometool", "exit 0");
  // A program added to the tools folder is found there.
  EXPECT_EQ(find_executable("sometool").value(), tools.dir() / "sometool");
  EXPECT_FALSE(find_executable("zelto-no-such-tool"));

  TempDir extra1, extra2;
  extra2.write("wg.exe", "", 0644);
  extra2.write("wg", "", 0644);
  // Extra folders are searched in order. The files there have mode 0644 and are still found.
  EXPECT_EQ(find_executable("wg-missing-here", {extra1.path(), extra2.path()}), std::nullopt);
  auto found = find_executable("wg.exe", {extra1.path(), extra2.path()});
  EXPECT_EQ(found.value(), extra2.path() / "wg.exe");
  extra1.write("tool.exe", "", 0644);
  // A bare name also matches name.exe in an extra folder.
  EXPECT_EQ(find_executable("tool", {extra1.path(), extra2.path()}).value(), extra1.path() / "tool.exe");

  PlatformScope p(Platform::Windows);
  tools.add("wireguard.exe", "exit 0");
  // On Windows a bare name resolves to its .exe in the tools folder.
  EXPECT_EQ(find_executable("wireguard").value(), tools.dir() / "wireguard.exe");
}
