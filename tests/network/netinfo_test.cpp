// Link information: the name rules, and each platform branch against stand-in tools that
// print the real tools' output shapes.
#include "network/netinfo.h"

#include <gtest/gtest.h>

#include "common/log.h"
#include "common/platform.h"
#include "common/text.h"
#include "support/bed.h"

namespace zelto {
namespace {

using namespace zelto::testing;

// Wraps the text in single quotes for sh and turns each embedded quote into '\'' (close, escaped
// quote, reopen), so "Bob's" becomes 'Bob'\''s' and any text reaches printf unchanged.
std::string sh_quote(const std::string& text) { return "'" + replace_all(text, "'", "'\\''") + "'"; }

// A stand-in that prints `output` and exits with `code` (shell builtins only: PATH may be bare).
void add_printing(StandInTools& tools, const std::string& name, const std::string& output, int code = 0) {
  // The output goes in as printf's argument, not its format, so backslashes and percent signs
  // print as they are and no newline is added; the exit code is what link_info sees as the tool's
  // status.
  tools.add(name, "printf '%s' " + sh_quote(output) + "\nexit " + std::to_string(code));
}

// --- name rules -----------------------------------------------------------------------------

TEST(SpeedToMbps, ReadsTheToolsSpeedTexts) {
  // The table pins that halves round to the even neighbour (2.5 -> 2, 3.5 -> 4, while 866.7 ->
  // 867), that a comma works as decimal mark, that units are matched without case and Gbps scales
  // by 1000, that a number inside longer text is found, and that zero, results under 1 Mbit,
  // kilobit rates, malformed numbers and an incomplete unit all give nullopt.
  const std::vector<std::pair<std::string, std::optional<int>>> cases = {
      {"1 Gbps", 1000},         {"144.4 MBit/s", 144},     {"150 Mbps", 150},      {"866.7 MBit/s", 867},
      {"2,5 Gbps", 2500},       {"1 gbps", 1000},          {"10Gb/s", 10000},      {"300 b", 300},
      {"2.5 Mbps", 2},          {"3.5 Mbps", 4},           {"0.5 Mbps", std::nullopt},
      {"100 Kbps", std::nullopt}, {"1.2.3 Mbps", std::nullopt}, {"150 M", std::nullopt},
      {"", std::nullopt},       {"0 Mbps", std::nullopt},  {"fast", std::nullopt}, {". Mbps", std::nullopt},
      {"Link 40 Gbps full", 40000},
  };
  // The input is quoted in the failure message so that an empty string still shows which case
  // failed.
  for (const auto& [text, expected] : cases) EXPECT_EQ(speed_to_mbps(text), expected) << "'" << text << "'";
}

TEST(KindFromName, WirelessHintsWinOverWiredOnes) {
  // "Wireless LAN" carries both a wireless hint and the wired hint that makes "LAN-Verbindung"
  // ethernet, and it must come out wifi; nullopt and the empty name both give "other", as do
  // tunnel names.
  const std::vector<std::pair<std::optional<std::string>, std::string>> cases = {
      {std::nullopt, "other"},      {"", "other"},        {"WLAN", "wifi"},       {"Wi-Fi 2", "wifi"},
      {"wlp2s0", "wifi"},           {"AirPort", "wifi"},  {"Conexión inalámbrica", "wifi"},
      {"Wireless LAN", "wifi"},     {"Ethernet", "ethernet"}, {"enp3s0", "ethernet"}, {"eno1", "ethernet"},
      {"en0", "ethernet"},          {"LAN-Verbindung", "ethernet"}, {"tun0", "other"}, {"wg0", "other"},
  };
  // value_or labels the nullopt case, which has no text of its own to print.
  for (const auto& [name, kind] : cases) EXPECT_EQ(kind_from_name(name), kind) << name.value_or("<none>");
}

TEST(PickDefault, LowestMetricThenWiredThenGivenOrder) {
  using Routes = std::vector<std::pair<std::string, int>>;
  // The lowest metric wins outright (10 beats 25, 50 beats 9999). On a tie a wired-named route
  // beats a wireless one (Wi-Fi 25 vs Ethernet 25 gives Ethernet). Between equals of the same kind
  // the first listed stays, so "vEthernet A" wins over "Ethernet B". An empty list gives nullopt.
  const std::vector<std::pair<Routes, std::optional<std::string>>> cases = {
      {{}, std::nullopt},
      {{{"Wi-Fi", 25}, {"Ethernet", 25}}, "Ethernet"},
      {{{"Wi-Fi", 10}, {"Ethernet", 25}}, "Wi-Fi"},
      {{{"WLAN", 5}, {"Ethernet 2", 5}}, "Ethernet 2"},
      {{{"Ethernet", 9999}, {"Wi-Fi", 50}}, "Wi-Fi"},
      {{{"vEthernet A", 5}, {"Ethernet B", 5}}, "vEthernet A"},
      {{{"tun0", 5}, {"ppp0", 5}}, "tun0"},
  };
  for (const auto& [routes, expected] : cases) EXPECT_EQ(pick_default(routes), expected);
}

TEST(LinkRecord, EmptyRecordAsJson) {
  // Every failure test below compares against this record: null for each absent optional, kind
  // "other" and no suggestion.
  EXPECT_EQ(to_json(LinkInfo{}).dump(),
            R"({"interface":null,"label":null,"kind":"other","speed_mbps":null,"suggest_ethernet":false})");
}

// --- Windows ---------------------------------------------------------------------------------

const std::string ROUTES_SCRIPT =
    "Get-NetRoute -DestinationPrefix '0.0.0.0/0' -ErrorAction SilentlyContinue | ForEach-Object { $i = "
    "Get-NetIPInterface -InterfaceIndex $_.ifIndex -AddressFamily IPv4 -ErrorAction SilentlyContinue; "
    "'{0}|{1}' -f $_.InterfaceAlias, ($_.RouteMetric + $i.InterfaceMetric) }";

std::string adapter_script(const std::string& quoted_alias) {
  // Expects the alias already escaped for a PowerShell single-quoted string, where a quote is
  // doubled, as the "Bob''s Wi-Fi" case shows; the script answers "LinkSpeed|PhysicalMediaType".
  return "$a = Get-NetAdapter -Name '" + quoted_alias +
         "' -ErrorAction SilentlyContinue; if ($a) { '{0}|{1}' -f $a.LinkSpeed, $a.PhysicalMediaType }";
}

void add_powershell(StandInTools& tools, const std::string& routes, const std::string& adapter, int code = 0) {
  tools.add("powershell", "case \"$4\" in\n  *Get-NetRoute*) printf '%s' " + sh_quote(routes) +
                              ";;\n  *Get-NetAdapter*) printf '%s' " + sh_quote(adapter) + ";;\nesac\nexit " +
                              std::to_string(code));
}

TEST(WindowsLink, WiredAdapterWinsOnEqualMetrics) {
  PlatformScope windows(Platform::Windows);
  StandInTools tools;
  // Lines end in CRLF as PowerShell prints them; both routes tie at 35, so the wired one must be
  // chosen.
  add_powershell(tools, "Wi-Fi|35\r\nEthernet|35\r\n", "1 Gbps|802.3\r\n");
  LinkInfo info = link_info();
  EXPECT_EQ(info.interface, "Ethernet");
  EXPECT_EQ(info.label, "Ethernet");
  EXPECT_EQ(info.kind, "ethernet");
  EXPECT_EQ(info.speed_mbps, 1000);
  EXPECT_FALSE(info.suggest_ethernet);

  auto calls = tools.calls("powershell");
  // Exactly two runs: the route query first, then the adapter query for the chosen alias only.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0], (std::vector<std::string>{"-NoProfile", "-NonInteractive", "-Command", ROUTES_SCRIPT}));
  EXPECT_EQ(calls[1], (std::vector<std::string>{"-NoProfile", "-NonInteractive", "-Command", adapter_script("Ethernet")}));
}

TEST(WindowsLink, WirelessMediaAndQuotedAlias) {
  PlatformScope windows(Platform::Windows);
  StandInTools tools;
  // The blank alias with metric 5 and the non-numeric metric "abc" are both dropped, which leaves
  // Bob's Wi-Fi at 10 as the only usable route; 866.7 rounds to 867.
  add_powershell(tools, "  |5\nBob's Wi-Fi|10\nEthernet|abc\n", "866.7 Mbps|Native 802.11\n");
  LinkInfo info = link_info();
  EXPECT_EQ(info.interface, "Bob's Wi-Fi");
  EXPECT_EQ(info.kind, "wifi");
  EXPECT_EQ(info.speed_mbps, 867);
  EXPECT_TRUE(info.suggest_ethernet);
  auto calls = tools.calls("powershell");
  ASSERT_EQ(calls.size(), 2u);
  // The embedded quote is doubled in the alias passed to Get-NetAdapter.
  EXPECT_EQ(calls[1].back(), adapter_script("Bob''s Wi-Fi"));
}

TEST(WindowsLink, MediaTextDecidesBeforeTheName) {
  // Media text from the adapter outranks the alias in both directions; only "Unspecified" media
  // falls back to the alias, and an empty adapter answer leaves kind "other".
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      // alias, adapter output, kind
      {"Ethernet 3", "300 Mbps|Wireless LAN", "wifi"},
      {"Wi-Fi", "1 Gbps|802.3", "ethernet"},
      {"Red 1", "1 Gbps|Ethernet", "ethernet"},
      {"Wi-Fi", "1 Gbps|Unspecified", "wifi"},     // from the alias
      {"Red 1", "", "other"},                      // adapter not found
  };
  for (const auto& [alias, adapter, kind] : cases) {
    PlatformScope windows(Platform::Windows);
    StandInTools tools;
    add_powershell(tools, alias + "|1", adapter);
    EXPECT_EQ(link_info().kind, kind) << alias << " / " << adapter;
  }
}

TEST(WindowsLink, FailingPowerShellGivesTheEmptyRecord) {
  PlatformScope windows(Platform::Windows);
  StandInTools tools;
  // The printed text would be valid, so the empty record proves a non-zero exit alone discards it;
  // default_interface must agree.
  add_powershell(tools, "Ethernet|5", "1 Gbps|802.3", 1);  // output ignored without code 0
  EXPECT_EQ(to_json(link_info()), to_json(LinkInfo{}));
  EXPECT_EQ(default_interface(), std::nullopt);
}

// --- macOS -----------------------------------------------------------------------------------

const char* const ROUTE_GET_DEFAULT =
    "   route to: default\n"
    "destination: default\n"
    "       mask: default\n"
    "    gateway: 192.168.1.1\n"
    "  interface: %s\n"
    "      flags: <UP,GATEWAY,DONE,STATIC,PRCLONING>\n"
    " recvpipe  sendpipe  ssthresh  rtt,msec    rttvar  hopcount      mtu     expire\n"
    "       0         0         0         0         0         0      1500         0\n";

// Maps each device to the port name used as label; bridge0 and the trailing VLAN section must not
// confuse the lookup for en0 and en1.
const char* const HARDWARE_PORTS =
    "\n"
    "Hardware Port: Ethernet\n"
    "Device: en0\n"
    "Ethernet Address: a4:83:e7:00:00:01\n"
    "\n"
    "Hardware Port: Wi-Fi\n"
    "Device: en1\n"
    "Ethernet Address: a4:83:e7:00:00:02\n"
    "\n"
    "Hardware Port: Thunderbolt Bridge\n"
    "Device: bridge0\n"
    "Ethernet Address: N/A\n"
    "\n"
    "VLAN Configurations\n"
    "===================\n";

// The parenthesised media subtype 1000baseT is where the 1000 Mbit speed comes from.
const char* const IFCONFIG_WIRED =
    "en0: flags=8863<UP,BROADCAST,SMART,RUNNING,SIMPLEX,MULTICAST> mtu 1500\n"
    "\toptions=400<CHANNEL_IO>\n"
    "\tether a4:83:e7:00:00:01\n"
    "\tinet 192.168.1.20 netmask 0xffffff00 broadcast 192.168.1.255\n"
    "\tnd6 options=201<PERFORMNUD,DAD>\n"
    "\tmedia: autoselect (1000baseT <full-duplex>)\n"
    "\tstatus: active\n";

// Plain "autoselect" with no subtype leaves the speed unknown.
const char* const IFCONFIG_WIFI =
    "en1: flags=8863<UP,BROADCAST,SMART,RUNNING,SIMPLEX,MULTICAST> mtu 1500\n"
    "\tether a4:83:e7:00:00:02\n"
    "\tinet 192.168.1.21 netmask 0xffffff00 broadcast 192.168.1.255\n"
    "\tmedia: autoselect\n"
    "\tstatus: active\n";

struct MacCase {
  std::string device, ifconfig;
  std::string label, kind;
  std::optional<int> speed;
};

TEST(MacLink, HardwarePortNamesTheLink) {
  // utun3 has no hardware port, so its label stays the device name and its kind "other"; the last
  // case expects "Media:" and "100BASETX" to be read regardless of case, giving 100.
  const std::vector<MacCase> cases = {
      {"en0", IFCONFIG_WIRED, "Ethernet", "ethernet", 1000},
      {"en1", IFCONFIG_WIFI, "Wi-Fi", "wifi", std::nullopt},
      {"utun3", "utun3: flags=8051<UP,POINTOPOINT,RUNNING,MULTICAST> mtu 1380\n", "utun3", "other", std::nullopt},
      {"en0", "en0: flags=8863<UP> mtu 1500\n\tMedia: autoselect (100BASETX <full-duplex>)\n", "Ethernet", "ethernet", 100},
  };
  for (const auto& c : cases) {
    PlatformScope mac(Platform::MacOS);
    StandInTools tools;
    // The %s placeholder takes the device name, as route would print it on the interface line.
    add_printing(tools, "route", replace_all(ROUTE_GET_DEFAULT, "%s", c.device));
    add_printing(tools, "networksetup", HARDWARE_PORTS);
    add_printing(tools, "ifconfig", c.ifconfig);
    LinkInfo info = link_info();
    EXPECT_EQ(info.interface, c.device);
    EXPECT_EQ(info.label, c.label) << c.device;
    EXPECT_EQ(info.kind, c.kind) << c.device;
    EXPECT_EQ(info.speed_mbps, c.speed) << c.device;
    EXPECT_EQ(info.suggest_ethernet, c.kind == "wifi");
    // Each tool runs once with these exact arguments, and ifconfig only for the routed device.
    EXPECT_EQ(tools.calls("route"), (std::vector<std::vector<std::string>>{{"-n", "get", "default"}}));
    EXPECT_EQ(tools.calls("networksetup"), (std::vector<std::vector<std::string>>{{"-listallhardwareports"}}));
    EXPECT_EQ(tools.calls("ifconfig"), (std::vector<std::vector<std::string>>{{c.device}}));
  }
}

TEST(MacLink, NoInterfaceLineMeansNoDefaultRoute) {
  PlatformScope mac(Platform::MacOS);
  StandInTools tools;
  // Exit code 1 with no interface line: the empty record follows and networksetup is never asked.
  add_printing(tools, "route", "route: writing to routing socket: not in table\n", 1);
  EXPECT_EQ(to_json(link_info()), to_json(LinkInfo{}));
  EXPECT_TRUE(tools.calls("networksetup").empty());
}

// --- Linux (stand-in ip and iw, a fake /sys/class/net) ----------------------------------------

const char* const IW_LINK =
    "Connected to 02:00:00:00:00:01 (on %s)\n"
    "\tSSID: casa\n"
    "\tfreq: 5180\n"
    "\tRX: 81923 bytes (512 packets)\n"
    "\tTX: 12034 bytes (98 packets)\n"
    "\tsignal: -48 dBm\n"
    "\trx bitrate: 400.0 MBit/s VHT-MCS 9 80MHz short GI VHT-NSS 1\n"
    "\ttx bitrate: 866.7 MBit/s VHT-MCS 9 80MHz short GI VHT-NSS 2\n";

class LinuxLink : public ::testing::Test {
 protected:
  void route_via(const std::string& device) {
    // The device sits after "dev", followed by more fields and a trailing space, as ip prints a
    // DHCP route.
    add_printing(tools, "ip", "default via 192.0.2.254 dev " + device + " proto dhcp src 192.0.2.10 metric 600 \n");
  }
  // Each device gets its own subfolder here, holding a speed file and optionally a wireless or
  // phy80211 entry.
  TempDir sys;  // stands for /sys/class/net
  // Must stay declared before bare_path, whose initializer reads tools.dir(); members are built in
  // declaration order.
  StandInTools tools;
  // Only the stand-ins are on PATH: the host's own iw and ip are out of reach.
  ScopedEnv bare_path{"PATH", tools.dir().string()};
};

TEST_F(LinuxLink, WirelessWithoutSpeedFileAsksIw) {
  route_via("wlx0");
  sys.write("wlx0/wireless/.keep", "");
  // A speed of -1 is what the kernel reports for Wi-Fi here, so the code turns to iw.
  sys.write("wlx0/speed", "-1\n");
  add_printing(tools, "iw", replace_all(IW_LINK, "%s", "wlx0"));
  LinkInfo info = link_info(sys.path());
  // The speed is 867 from the tx bitrate line (866.7), not 400 from the rx line.
  EXPECT_EQ(to_json(info).dump(),
            R"({"interface":"wlx0","label":"wlx0","kind":"wifi","speed_mbps":867,"suggest_ethernet":true})");
  EXPECT_EQ(tools.calls("iw"), (std::vector<std::vector<std::string>>{{"dev", "wlx0", "link"}}));
  EXPECT_EQ(tools.calls("ip"), (std::vector<std::vector<std::string>>{{"route", "show", "default"}}));
}

TEST_F(LinuxLink, WirelessWithoutIwHasNoSpeedAndLogsTheRunnerLine) {
  route_via("wlx0");
  // A phy80211 entry marks the device as wireless just as a wireless entry does.
  sys.write("wlx0/phy80211/.keep", "");
  sys.write("wlx0/speed", "-1\n");
  log::Capture capture;
  LinkInfo info = link_info(sys.path());
  EXPECT_EQ(info.kind, "wifi");
  EXPECT_EQ(info.speed_mbps, std::nullopt);
  // With iw absent from the bare PATH the failure is logged at debug level with the tool name as
  // prefix.
  EXPECT_TRUE(capture.contains(log::Level::Debug, "iw: ")) << capture.text();
  // An empty pattern matches any warning, so this asserts that none was logged.
  EXPECT_FALSE(capture.contains(log::Level::Warning, "")) << capture.text();
}

TEST_F(LinuxLink, KindAndSpeedFromTheKernelFolder) {
  struct Case {
    std::string device;
    std::optional<std::string> speed_file;  // none: no folder at all
    bool wireless_entry;
    std::string kind;
    std::optional<int> speed;
  };
  // A kernel folder makes a device wired whatever its name unless it has a wireless entry or a wl
  // name; a speed of "0", "-1" or "abc" gives no speed.
  const std::vector<Case> cases = {
      {"eth9", "1000\n", false, "ethernet", 1000},
      {"lanbr", "2500", false, "ethernet", 2500},     // a folder makes it wired whatever the name
      {"eth8", "1000\n", true, "wifi", 1000},          // wireless entry beats the name
      {"wlan5", "-1", false, "wifi", std::nullopt},   // folder, but wl...: from the name
      {"wwan0", "abc", false, "other", std::nullopt},
      {"eth7", "0", false, "ethernet", std::nullopt},
      {"enp9s0", std::nullopt, false, "ethernet", std::nullopt},  // no folder: from the name
      {"ppp0", std::nullopt, false, "other", std::nullopt},
  };
  // For wifi cases lacking a kernel speed, iw's "Not connected." must leave the speed null.
  add_printing(tools, "iw", "Not connected.\n");
  for (const auto& c : cases) {
    // The folder keeps earlier cases' subfolders; they do no harm because only the routed device
    // is looked at.
    if (c.speed_file) sys.write(c.device + "/speed", *c.speed_file);
    if (c.wireless_entry) sys.write(c.device + "/wireless/.keep", "");
    route_via(c.device);
    LinkInfo info = link_info(sys.path());
    EXPECT_EQ(info.interface, c.device);
    EXPECT_EQ(info.label, c.device);
    EXPECT_EQ(info.kind, c.kind) << c.device;
    EXPECT_EQ(info.speed_mbps, c.speed) << c.device;
    EXPECT_EQ(info.suggest_ethernet, c.kind == "wifi") << c.device;
  }
}

TEST_F(LinuxLink, NoDefaultRouteGivesTheEmptyRecord) {
  // An empty answer, a "dev" with no name after it, and an unreachable default with no device must
  // each give the empty record.
  for (const std::string& output : {std::string(""), std::string("default via 192.0.2.1 dev\n"),
                                    std::string("unreachable default proto kernel metric 4294967295\n")}) {
    add_printing(tools, "ip", output);
    EXPECT_EQ(to_json(link_info(sys.path())), to_json(LinkInfo{})) << output;
  }
}

TEST_F(LinuxLink, MissingIpToolGivesTheEmptyRecord) {
  log::Capture capture;
  EXPECT_EQ(to_json(link_info(sys.path())), to_json(LinkInfo{}));
  EXPECT_TRUE(capture.contains(log::Level::Debug, "ip: ")) << capture.text();
}

}  // namespace
}  // namespace zelto
