// The status report: a table of situations compared byte for byte, through a pseudo-terminal
// (colours), a pipe (none), and with LANG=C (bar separator).
#include <gtest/gtest.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <ctime>
#include <functional>

#include "cli/output.h"
#include "cli/status.h"
#include "cli_harness.h"
#include "machine_fixture.h"
#include "network/netinfo.h"

namespace zelto::testing {
namespace {

using nlohmann::json;

// {V}{R}{A}{G}{N}{F}: colours; {S}: the separator.
std::string render(std::string text, bool terminal, const std::string& sep) {
  // Maps each placeholder mark to its `cli` colour sequence. The marks are replaced in array
  // order, and `{S}` is replaced last. For example, "{V}conectado{F}" renders as the green
  // sequence, "conectado" and the reset sequence on a terminal, and as plain "conectado" through a
  // pipe.
  const std::pair<const char*, std::string_view> colours[] = {{"{V}", cli::VERDE}, {"{R}", cli::ROJO},
                                                              {"{A}", cli::AMBAR}, {"{G}", cli::GRIS},
                                                              {"{N}", cli::NEGRITA}, {"{F}", cli::FIN}};
  // When `terminal` is false every mark becomes the empty string, so the expected text for a pipe
  // carries no escape bytes at all, which matches what the pipe runs assert.
  for (const auto& [mark, seq] : colours) text = replace_all(text, mark, terminal ? std::string(seq) : "");
  // Callers whose text has no `{S}` may pass an empty separator. The not-linked check does this.
  return replace_all(text, "{S}", sep);
}

// Builds the expected heading from this host's own name and `uname` machine field, so the
// byte-for-byte comparisons hold on whichever machine runs the tests.
std::string title() {
  // The buffer is zeroed and `gethostname` gets one byte less than its size, so the name stays
  // NUL-terminated even if it is truncated.
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  // Zero-initialised, so a failing `uname` leaves an empty machine field rather than garbage.
  struct utsname u {};
  ::uname(&u);
  return "{N}Zelto Server{F}  {G}" + std::string(host) + " (" + u.machine + "){F}\n";
}

// Expected "Red" text for a machine with no status snapshot. It uses the label, else the interface
// name, else "?". It appends " <n> Mbps" when `speed_mbps` tests true. For example, label "eth0"
// with speed 1000 gives "eth0 1000 Mbps".
std::string machine_link_name() {
  LinkInfo info = link_info();
  return info.label.value_or(info.interface.value_or("?")) + (info.speed_mbps ? " " + std::to_string(*info.speed_mbps) + " Mbps" : "");
}

// The report's fixed "now": whole seconds at the start of the tests, so that the backend's own
// "connected" (against the real clock) agrees with the ages shown (against this one).
const double T = static_cast<double>(std::time(nullptr));
// Unix seconds of the moment `age` seconds before `T`, as an integer string for splicing into raw
// JSON. `T` is whole seconds, so the cast is exact. A negative age gives a future time, for
// example ts(-30) is T+30.
std::string ts(double age) { return std::to_string(static_cast<long long>(T - age)); }

// One scenario: how to set up the machine, the lines that must each appear as a whole line of the
// output, the expected exit code, and whether the run gets a root with systemd.
struct Situation {
  std::string name;
  // Receives the machine and the `SystemStandIns` created for this situation alone.
  std::function<void(Machine&, SystemStandIns&)> arrange;
  std::vector<std::string> lines;  // each must be a whole line of the report
  // Situations where the server counts as stopped expect 2. The rest expect 0.
  int code;
  // Only "sin systemd" sets this false. `report_with` then runs against `sys.without_systemd()`.
  bool systemd = true;
};

// A machine serving in direct mode with fresh status files; situations change one thing.
void serving(Machine& m, SystemStandIns& sys) {
  // Linking first matters: an unlinked machine stops the report early with exit 1.
  m.link();
  // The snapshot is 5 s old, inside the 90 s window, so the report trusts it. Situations that
  // write `m.estado` again replace it wholesale rather than merging.
  m.estado({{"status_connected", true}, {"commands_connected", true}, {"server_running", true},
            {"public_ip", "203.0.113.9"}, {"local_ip", "192.168.1.20"},
            {"link", {{"interface", "eth0"}, {"label", "eth0"}, {"speed_mbps", 1000}}},
            {"upnp", {{"classification", "upnp_ok"}}}, {"relay", {{"mode", "direct"}}}},
           T - 5);
  // The UPnP snapshot is 30 s old. The 299 s and 301 s situations place its validity limit between
  // those ages.
  m.upnp_estado({{"router", true}, {"opened", {"VPN UDP/51820"}}, {"closed", json::array()}, {"errors", json::array()}},
                T - 30);
  // Both units are active and enabled and `wg0` is up, so the baseline report shows everything
  // running with exit 0.
  sys.unit("zelto-upnp", true, true);
  sys.unit("zelto-notify", true, true);
  sys.interface_up("wg0", true);
}

// Replaces the status snapshot with a relay-mode one. It has no `server_running` and no `upnp`
// classification, and its link has only a label.
void relay_mode(Machine& m, const json& relay) {
  json e = {{"status_connected", true}, {"commands_connected", true}, {"public_ip", "203.0.113.9"},
            {"local_ip", "192.168.1.20"}, {"link", {{"label", "eth0"}}}, {"relay", relay}};
  m.estado(e, T - 5);
}

// Each situation starts from `serving` and changes one thing. A later `estado` or `upnp_estado`
// call overwrites the baseline file.
std::vector<Situation> situations() {
  // The "Puerto" label plus its padding, so port lines are compared as whole lines.
  const std::string P = "  Puerto         ";
  return {
      {"estado de 91 s: la tarjeta cae al estado del agente",
       [](Machine& m, SystemStandIns& s) { serving(m, s); m.estado({{"status_connected", true}}, T - 91); },
       {"  Zelto          {G}sin datos todavia (el agente acaba de arrancar){F}"}, 0},
      {"estado de 90 s todavia vale",
       [](Machine& m, SystemStandIns& s) { serving(m, s); m.estado({{"status_connected", true}, {"commands_connected", true}}, T - 90); },
       {"  Zelto          {V}conectado{F} (estado y ordenes)"}, 0},
      {"agente parado",
       [](Machine& m, SystemStandIns& s) { serving(m, s); s.unit("zelto-notify", false, true); m.estado({}, T - 200); },
       {"  Servicios      upnp {V}activo{F}{S}notify {R}parado{F}{S}arranque con el sistema: si",
        "  Servidor       {R}parado{F}", "  Zelto          {R}sin conexion (el agente esta parado){F}",
        "El servidor no esta sirviendo. Arrancalo con:  sudo zelto start"},
       2},
      {"a medias",
       [](Machine& m, SystemStandIns& s) { serving(m, s); m.estado({{"status_connected", true}, {"commands_connected", false}}, T - 5); },
       {"  Zelto          {A}a medias{F} (estado: si, ordenes: no)"}, 0},
      {"sin conexion",
       [](Machine& m, SystemStandIns& s) { serving(m, s); m.estado({{"status_connected", false}}, T - 5); },
       {"  Zelto          {R}sin conexion{F}"}, 0},
      {"upnp de 299 s vale",
       [](Machine& m, SystemStandIns& s) { serving(m, s); m.upnp_estado({{"router", true}, {"opened", {"VPN UDP/51820"}}}, T - 299); },
       {P + "UDP 51820{S}{V}abierto en el router{F}"}, 0},
      {"upnp de 301 s no",
       [](Machine& m, SystemStandIns& s) { serving(m, s); m.upnp_estado({{"router", true}, {"opened", {"VPN UDP/51820"}}}, T - 301); },
       {P + "UDP 51820{S}{G}sin datos del servicio de puertos{F}"}, 0},
      {"sin UPnP en el router",
       [](Machine& m, SystemStandIns& s) { serving(m, s); m.upnp_estado({{"router", false}, {"opened", json::array()}}, T - 5); },
       {P + "UDP 51820{S}{R}sin UPnP en el router{F}"}, 0},
      {"error de 80 caracteres: los 50 primeros",
       [](Machine& m, SystemStandIns& s) {
         serving(m, s);
         // The error is 50 'e' followed by 30 'X'. The expected line shows "error: " and the 50
         // 'e' only, so any 'X' in the output means the cut was not at 50 characters.
         m.upnp_estado({{"router", true}, {"opened", json::array()}, {"errors", {std::string(50, 'e') + std::string(30, 'X')}}}, T - 5);
       },
       {P + "UDP 51820{S}{A}error: " + std::string(50, 'e') + "{F}"}, 0},
      {"cerrado en el router, puerto de agent.yaml",
       [](Machine& m, SystemStandIns& s) {
         serving(m, s);
         // The `vpn_port` of 51999 in agent.yaml must override the 51820 used everywhere else in
         // the port line.
         m.write_data("agent.yaml", "device_token: d\nemail: ana@example.com\nws_token: w\nvpn_name: Casa\nvpn_port: 51999\n");
         // The router is present but nothing was opened and there are no errors, which gives the
         // amber "cerrado en el router".
         m.upnp_estado({{"router", true}, {"opened", json::array()}, {"errors", json::array()}}, T - 5);
       },
       {P + "UDP 51999{S}{A}cerrado en el router{F}"}, 0},
      {"IP publica en el equipo",
       [](Machine& m, SystemStandIns& s) {
         serving(m, s);
         // The UPnP file from `serving` still says VPN UDP/51820 was opened. The expected
         // "accesible" text shows that the `public_ip_on_host` classification in the snapshot
         // takes precedence over it.
         m.estado({{"status_connected", true}, {"commands_connected", true}, {"upnp", {{"classification", "public_ip_on_host"}}}}, T - 5);
       },
       {P + "UDP 51820{S}{V}accesible (IP publica en este equipo){F}"}, 0},
      {"relay con endpoint y tunel en linea",
       [](Machine& m, SystemStandIns& s) {
         serving(m, s);
         // The port (40001) and the host in the text both come from `client_endpoint`. With
         // `online` and `up` true the line is green.
         relay_mode(m, {{"mode", "relay"}, {"client_endpoint", "203.0.113.7:40001"}, {"online", true}, {"up", true}});
       },
       {P + "UDP 40001{S}{V}a traves del relay de Zelto (203.0.113.7){F}"}, 0},
      {"relay sin endpoint: el de agent.yaml",
       [](Machine& m, SystemStandIns& s) {
         serving(m, s);
         // The snapshot has no `client_endpoint`, so the port comes from agent.yaml's
         // `relay_endpoint` (40777). Because `online` is false the text is the amber "conectando".
         m.write_data("agent.yaml", "device_token: d\nemail: ana@example.com\nws_token: w\nrelay_endpoint: 198.51.100.3:40777\n");
         relay_mode(m, {{"mode", "relay"}, {"online", false}, {"up", false}});
       },
       {P + "UDP 40777{S}{A}conectando con el relay...{F}"}, 0},
      {"relay sin ningun endpoint",
       [](Machine& m, SystemStandIns& s) {
         serving(m, s);
         // With no endpoint in either place, the port column falls back to the words "puerto del
         // relay".
         relay_mode(m, {{"mode", "relay"}});
       },
       {P + "puerto del relay{S}{A}conectando con el relay...{F}"}, 0},
      {"interfaz del relay arriba y servidor parado",
       [](Machine& m, SystemStandIns& s) {
         serving(m, s);
         // Only the relay interface is up while `wg0` is down, and the snapshot carries no relay
         // info. The port reads "reservado en el relay" and the server counts as stopped, hence
         // exit 2.
         s.interface_up("wg0", false);
         s.interface_up("wg-relay", true);
         m.estado({{"status_connected", true}, {"commands_connected", true}}, T - 5);
       },
       {P + "puerto del relay{S}{G}reservado en el relay{F}", "  Servidor       {R}parado{F}"}, 2},
      {"todo activo pero la interfaz caida",
       [](Machine& m, SystemStandIns& s) { serving(m, s); s.interface_up("wg0", false); },
       {"  Servicios      upnp {V}activo{F}{S}notify {V}activo{F}{S}arranque con el sistema: si", "  Servidor       {R}parado{F}"},
       2},
      {"arranque con el sistema: no",
       [](Machine& m, SystemStandIns& s) { serving(m, s); s.unit("zelto-upnp", true, false); },
       {"  Servicios      upnp {V}activo{F}{S}notify {V}activo{F}{S}arranque con el sistema: no"}, 0},
      {"sin systemd",
       [](Machine& m, SystemStandIns& s) { serving(m, s); },
       {"  Servicios      {G}systemd no disponible{F}", "  Servidor       {R}parado{F}"}, 2, false},
      {"red con velocidad cero y sin etiqueta",
       [](Machine& m, SystemStandIns& s) {
         serving(m, s);
         // A speed of 0 and no label: the network line is the interface name alone, with no " 0
         // Mbps".
         m.estado({{"status_connected", true}, {"commands_connected", true}, {"link", {{"interface", "wlan0"}, {"speed_mbps", 0}}}}, T - 5);
       },
       {"  Red            wlan0"}, 0},
  };
}

// Runs `status` plus `extra` (by default `--quick`) for machine `m`. It clears `LC_ALL` and
// `LC_CTYPE` so that `lang` alone decides the encoding, and with it the separator. It fixes the
// CLI's clock at `T` so that ages match `ts()`.
CliOutcome report_with(SystemStandIns& sys, Machine& m, bool terminal, const std::string& lang = "C.UTF-8",
                       bool systemd = true, std::vector<std::string> extra = {"--quick"}) {
  std::vector<std::string> rest{"status"};
  rest.insert(rest.end(), extra.begin(), extra.end());
  // The machine's `wg` dump is registered under "wg0" before the run, so the client list reflects
  // the peers written by `write_server`.
  sys.dump("wg0", m.dump());
  return run_cli({.args = m.args(rest), .terminal = terminal,
                  .env = {{"LANG", lang}, {"LC_ALL", ""}, {"LC_CTYPE", ""}},
                  .root = systemd ? sys.with_systemd() : sys.without_systemd(), .now = T});
}

// Holds one `SystemStandIns` for the whole test. Units and interfaces set on it persist across
// every `report` call in that test.
class StatusReport : public ::testing::Test {
 protected:
  CliOutcome report(Machine& m, bool terminal, const std::string& lang = "C.UTF-8", bool systemd = true,
                    std::vector<std::string> extra = {"--quick"}) {
    return report_with(sys, m, terminal, lang, systemd, extra);
  }
  SystemStandIns sys;
};

// Every situation runs twice, through a pipe and through a pseudo-terminal. Each expected line is
// checked as membership in the output, not as the whole report.
TEST_F(StatusReport, SituationsLineByLine) {
  for (const auto& s : situations()) {
    for (bool terminal : {false, true}) {
      SCOPED_TRACE(s.name + (terminal ? " (terminal)" : " (pipe)"));
      // A fresh object per pass, so a unit stopped or an interface downed by one situation cannot
      // leak into the next. The fixture's `sys` is not used here.
      SystemStandIns own;  // stand-in answers of this situation only
      Machine m;
      s.arrange(m, own);
      CliOutcome r = report_with(own, m, terminal, "C.UTF-8", s.systemd);
      EXPECT_EQ(r.code, s.code) << r.out << r.err;
      auto got = split_lines(r.out);
      for (const auto& line : s.lines) {
        // Runs use C.UTF-8, so the expected lines are rendered with the UTF-8 separator that
        // `_sep_para` returns for UTF-8.
        std::string want = render(line, terminal, "  \xc2\xb7  ");
        EXPECT_NE(std::find(got.begin(), got.end(), want), got.end()) << "missing line: " << want << "\nin:\n" << r.out;
      }
      // Through a pipe, not a single ESC byte may appear anywhere, including inside data taken
      // from the files.
      if (!terminal) {
        EXPECT_EQ(r.out.find('\x1b'), std::string::npos);
      }
      // Stderr must stay empty even in the exit-2 situations, where the hint goes to stdout.
      EXPECT_EQ(r.err, "");
    }
  }
}

// The whole expected report for `serving_with_clients`. The connected client comes first and the
// rest follow by name. The connected cell is padded inside its colours to the width of
// "desconectado". Ages follow `_hace`: 10 s gives "ahora", 3599 s gives "hace 59 min", 86399 s
// gives "hace 23 h", and 0 gives "nunca".
std::string full_serving_report() {
  return title() +
         "  Cuenta         ana@example.com{S}servidor \"Casa\"\n"
         "  Servicios      upnp {V}activo{F}{S}notify {V}activo{F}{S}arranque con el sistema: si\n"
         "  Servidor       {V}en marcha{F}\n"
         "  Zelto          {V}conectado{F} (estado y ordenes)\n"
         "  Red            eth0 1000 Mbps\n"
         "  Puerto         UDP 51820{S}{V}abierto en el router{F}\n"
         "  IP publica     203.0.113.9{S}local 192.168.1.20\n"
         "  Clientes       1 de 6 conectados\n"
         "      b        {V}conectado   {F}  10.8.0.3        ahora\n"
         "      a        {G}desconectado{F}  10.8.0.2        hace 2 dias\n"
         "      c        {G}desconectado{F}  10.8.0.4        nunca\n"
         "      hora     {G}desconectado{F}  10.8.0.6        hace 59 min\n"
         "      largo-x  {G}desconectado{F}  10.8.0.5        hace 23 h\n"
         "      minutos  {G}desconectado{F}  10.8.0.7        hace 2 dias\n";
}

// Six clients whose last handshakes straddle the age boundaries tested in `HandshakeAges`.
// Handshake 0 marks a client that has never connected.
void serving_with_clients(Machine& m, SystemStandIns& sys) {
  serving(m, sys);
  const long long t = static_cast<long long>(T);
  m.write_server({{"b", "10.8.0.3", t - 10},
                  {"a", "10.8.0.2", t - 2 * 86400},
                  {"c", "10.8.0.4", 0},
                  {"largo-x", "10.8.0.5", t - 86399},
                  {"hora", "10.8.0.6", t - 3599},
                  {"minutos", "10.8.0.7", t - 2 * 86400 - 5}});
}

// Five locale and output combinations. C.UTF-8 uses the two-byte separator, C uses the bar, and
// ISO-8859-1 uses a one-byte separator. Colour appears only on the terminal runs.
TEST_F(StatusReport, WholeReportThroughPipeTerminalAndLangC) {
  const struct {
    bool terminal;
    std::string lang;
    std::string sep;
  } modes[] = {{false, "C.UTF-8", "  \xc2\xb7  "}, {true, "C.UTF-8", "  \xc2\xb7  "}, {false, "C", "  |  "},
               {true, "C", "  |  "}, {false, "es_ES.ISO-8859-1", "  \xb7  "}};
  for (const auto& mode : modes) {
    SCOPED_TRACE(mode.lang + (mode.terminal ? " terminal" : " pipe"));
    Machine m;
    // A new machine each pass, but the fixture's shared `sys` is reused. `serving` sets the same
    // units every time, so each pass starts alike.
    serving_with_clients(m, sys);
    CliOutcome r = report(m, mode.terminal, mode.lang);
    EXPECT_EQ(r.code, 0) << r.err;
    // Byte-for-byte equality, so padding, order and the trailing newline all count.
    EXPECT_EQ(r.out, render(full_serving_report(), mode.terminal, mode.sep));
  }
}

// An unlinked machine gets just the heading, the "sin vincular" account line and the setup hint,
// with exit 1 on both pipe and terminal.
TEST_F(StatusReport, NotLinkedEndsWithStatusOne) {
  Machine m;
  for (bool terminal : {false, true}) {
    CliOutcome r = report(m, terminal);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, render(title() + "  Cuenta         {R}sin vincular{F}\n\nVincula este equipo con:  sudo zelto setup -e " +
                                std::string(cli::EMAIL_EJEMPLO) + "\n",
                            terminal, ""));
  }
  // No systemctl and no wg question is needed to say so.
  EXPECT_TRUE(sys.calls("systemctl").empty());
  // `calls` records each invocation of the named program, so empty lists show that the unlinked
  // report consulted neither tool.
  EXPECT_TRUE(sys.calls("wg").empty());
}

TEST_F(StatusReport, StoppedMachineWithoutSnapshotsShowsWhatItKnows) {
  Machine m;
  m.link();
  // An empty server configuration gives "0 de 0" and the hint about creating clients.
  m.write_server({});
  // LANG=C through a pipe: bar separators and no colours.
  CliOutcome r = report(m, false, "C");
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.out, render(title() +
                              "  Cuenta         ana@example.com{S}servidor \"Casa\"\n"
                              "  Servicios      upnp {R}parado{F}{S}notify {R}parado{F}{S}arranque con el sistema: no\n"
                              "  Servidor       {R}parado{F}\n"
                              "  Zelto          {R}sin conexion (el agente esta parado){F}\n"
                              "  Red            " + machine_link_name() + "\n"
                              "  Puerto         UDP 51820{S}{G}sin datos del servicio de puertos{F}\n"
                              "  IP publica     -{S}local 127.0.0.1\n"
                              "  Clientes       0 de 0 conectados\n"
                              "      Aun no hay clientes: se crean desde Zelto o la app movil.\n"
                              "\nEl servidor no esta sirviendo. Arrancalo con:  sudo zelto start\n",
                          false, "  |  "));
}

// Hostile inputs: strings holding escape and bell bytes, and wrong types such as a map for
// `vpn_port` or a list for `relay_endpoint`. The report must neither crash nor pass any control
// byte through unescaped.
TEST_F(StatusReport, HostileFilesNeitherCrashNorReachTheTerminalRaw) {
  Machine m;
  m.write_data("agent.yaml",
               "device_token: d\nemail: \"ana\\e]0;pwned\\a@example.com\"\nws_token: w\nvpn_name: \"Casa\\e[2J\"\n"
               "vpn_port: {a: 1}\nrelay_endpoint: [1, 2]\n");
  // Units active and `wg0` up, so the report goes on to build every section from the broken files.
  sys.unit("zelto-upnp", true, true);
  sys.unit("zelto-notify", true, true);
  sys.interface_up("wg0", true);
  // Status files with a string `ts`, a top-level array, every field of the wrong type, control
  // characters inside strings, and text that is not JSON.
  const char* bad_estados[] = {
      R"({"ts": "ayer", "status_connected": true})",
      R"([1, 2, 3])",
      R"({"ts": TS, "status_connected": "si", "commands_connected": 1, "link": "eth0", "upnp": [],
          "relay": {"mode": ["relay"], "client_endpoint": 7, "online": "yes"}, "public_ip": 5, "local_ip": {"a": 1}})",
      R"({"ts": TS, "link": {"label": "eth\u001b[31m0\u009b", "speed_mbps": "mucha"},
          "relay": {"mode": "relay", "client_endpoint": "\u001b[2J:abc"}, "public_ip": "203.0.113.9\u0007"})",
      "no es json \x1b[2J",
  };
  const char* bad_upnp[] = {R"({"ts": TS, "router": true, "opened": "VPN", "errors": [{"x": "\u001b"}]})",
                            R"({"ts": TS, "router": "yes", "opened": [], "errors": ["\u001b[2Jboom"]})"};
  // Every status file is paired with every UPnP file: 5 × 2 pairs, each run as text and as
  // `--json`, 20 runs in all.
  for (const char* e : bad_estados) {
    for (const char* u : bad_upnp) {
      SCOPED_TRACE(std::string(e) + " / " + u);
      // `TS` becomes a timestamp 5 s old, so the file passes the freshness check and its contents
      // are actually parsed and shown.
      m.write_data("estado.json", replace_all(e, "TS", ts(5)));
      m.write_data("upnp_estado.json", replace_all(u, "TS", ts(5)));
      for (bool json_out : {false, true}) {
        // Run on a terminal so the report's own colours are present. Those are stripped before the
        // byte checks below.
        CliOutcome r = report(m, true, "C.UTF-8", true, json_out ? std::vector<std::string>{"--quick", "--json"}
                                                                  : std::vector<std::string>{"--quick"});
        // A crash would surface as some other exit code. Both stopped (2) and running (0) readings
        // are acceptable here.
        EXPECT_TRUE(r.code == 0 || r.code == 2) << r.out << r.err;
        // Our own colours are the only escape sequences on the terminal.
        std::string stripped = r.out;
        for (auto seq : {cli::VERDE, cli::ROJO, cli::AMBAR, cli::GRIS, cli::NEGRITA, cli::FIN})
          stripped = replace_all(stripped, std::string(seq), "");
        // After our colours are removed, no ESC, no BEL and no two-byte encoded control may remain
        // in either output form.
        EXPECT_EQ(stripped.find('\x1b'), std::string::npos) << r.out;
        EXPECT_EQ(stripped.find('\x07'), std::string::npos) << r.out;
        EXPECT_EQ(stripped.find("\xc2\x9b"), std::string::npos) << r.out;
      }
    }
  }
  // A valid, fresh status file, so the account and port lines render normally for the final text
  // check.
  m.write_data("estado.json", replace_all(R"({"ts": TS, "status_connected": true, "commands_connected": true})", "TS", ts(5)));
  CliOutcome r = report(m, false);
  // The control bytes in the email and the server name appear as the literal `\x1b` and `\x07`
  // text that `_seguro` produces.
  EXPECT_NE(r.out.find("  Cuenta         ana\\x1b]0;pwned\\x07@example.com  \xc2\xb7  servidor \"Casa\\x1b[2J\"\n"),
            std::string::npos)
      << r.out;
  // "router": "yes" is no boolean: no router.
  EXPECT_NE(r.out.find("  Puerto         UDP 51820  \xc2\xb7  sin UPnP en el router\n"), std::string::npos) << r.out;
}

// Needs root in order to change permissions and to run the CLI as uid 65534.
TEST_F(StatusReport, UnreadableDataFolderPrintsOnlyTheRootHint) {
  ZELTO_REQUIRE_ROOT();
  Machine m;
  m.link();
  // The data folder becomes owner-only, so uid 65534 cannot read it.
  fs::permissions(m.data(), fs::perms::owner_all, fs::perm_options::replace);
  // The config must stay readable to the other user.
  fs::permissions(m.config().parent_path(), fs::perms::owner_all | fs::perms::others_exec, fs::perm_options::replace);
  fs::permissions(m.config(), fs::perms::owner_read | fs::perms::others_read, fs::perm_options::replace);
  sys.dump("wg0", m.dump());
  CliOutcome r = run_cli({.args = m.args({"status"}), .as_user = 65534, .root = sys.with_systemd(), .now = T});
  // Exit 1 with only the root hint on stderr and nothing on stdout.
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Hace falta root para leer el estado: sudo zelto status\n");
}

// The JSON form of a partially connected, relay-mode machine must carry the same facts the text
// would show.
TEST_F(StatusReport, JsonCarriesWhatTheTextShows) {
  Machine m;
  serving_with_clients(m, sys);
  // `commands_connected` false gives state "partial", and relay mode with an endpoint gives port
  // "UDP 40001".
  m.estado({{"status_connected", true}, {"commands_connected", false}, {"public_ip", "203.0.113.9"},
            {"local_ip", "192.168.1.20"}, {"link", {{"label", "eth0"}, {"speed_mbps", 1000}}},
            {"relay", {{"mode", "relay"}, {"client_endpoint", "203.0.113.7:40001"}, {"online", true}}}},
           T - 5);
  sys.dump("wg0", m.dump());
  // On a terminal, yet the JSON must contain no colour sequences.
  CliOutcome r = run_cli({.args = m.args({"status", "--quick", "--json"}), .terminal = true, .root = sys.with_systemd(), .now = T});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out.find('\x1b'), std::string::npos);
  json j = json::parse(r.out);
  EXPECT_EQ(j["linked"], true);
  EXPECT_EQ(j["account"], json({{"email", "ana@example.com"}, {"server", "Casa"}}));
  // The second entry of `units` is notify, with the unit name, short name and both flags.
  EXPECT_EQ(j["units"][1], json({{"unit", "zelto-notify"}, {"name", "notify"}, {"active", true}, {"enabled", true}}));
  EXPECT_EQ(j["start_with_system"], true);
  EXPECT_EQ(j["server_running"], true);
  EXPECT_EQ(j["link"]["state"], "partial");
  EXPECT_EQ(j["link"]["text"], "a medias (estado: si, ordenes: no)");
  EXPECT_EQ(j["network"], json({{"name", "eth0"}, {"speed_mbps", 1000}}));
  EXPECT_EQ(j["port"]["mode"], "relay");
  EXPECT_EQ(j["port"]["port"], "UDP 40001");
  EXPECT_EQ(j["port"]["state"], "relay");
  EXPECT_EQ(j["port"]["text"], "a traves del relay de Zelto (203.0.113.7)");
  EXPECT_EQ(j["public_ip"], "203.0.113.9");
  EXPECT_EQ(j["local_ip"], "192.168.1.20");
  EXPECT_EQ(j["clients"]["connected"], 1);
  EXPECT_EQ(j["clients"]["total"], 6);
  // The list starts with the connected client, "b", as in the text report.
  EXPECT_EQ(j["clients"]["list"][0]["name"], "b");
  EXPECT_EQ(j["clients"]["list"][0]["connected"], true);
  // `last_handshake` is the raw Unix time, not the "hace ..." text.
  EXPECT_EQ(j["clients"]["list"][1], json({{"name", "a"}, {"address", "10.8.0.2"}, {"last_handshake", static_cast<long long>(T) - 2 * 86400},
                                           {"connected", false}}));
  // `exit_status` in the JSON matches the process exit code.
  EXPECT_EQ(j["exit_status"], 0);

  Machine unlinked;
  // Even unlinked, `--json` still prints a parseable object, with `linked` false and exit 1.
  CliOutcome u = run_cli({.args = unlinked.args({"status", "--json"}), .root = sys.with_systemd(), .now = T});
  EXPECT_EQ(u.code, 1);
  EXPECT_EQ(json::parse(u.out)["linked"], false);
}

// `_hace` boundaries. Up to 179 s, and any future time, gives "ahora". Minutes and hours round
// down: 3599 s is 59.98 min, shown as "hace 59 min". A timestamp of 0, a negative one, a string or
// null gives "nunca".
TEST(StatusPieces, HandshakeAges) {
  const struct {
    json ts;
    std::string text;
  } cases[] = {{T - 179, "ahora"},         {T - 180, "hace 3 min"}, {T - 3599, "hace 59 min"}, {T - 3600, "hace 1 h"},
               {T - 86399, "hace 23 h"},   {T - 2 * 86400, "hace 2 dias"}, {0, "nunca"},        {-5, "nunca"},
               {T + 500, "ahora"},         {"12", "nunca"},         {nullptr, "nunca"}};
  for (const auto& c : cases) EXPECT_EQ(cli::_hace(c.ts, T), c.text) << c.ts;
}

TEST(StatusPieces, StatusFileFreshness) {
  TempDir d;
  // Writes the text to e.json and reads it with a 90 s limit against `T`. An empty result means
  // the file was rejected.
  auto read = [&](const std::string& text) { return cli::_leer_estado(d.write("e.json", text), 90, T); };
  EXPECT_FALSE(read(R"({"ts": )" + ts(90) + R"(, "a": 1})").empty());      // exactly 90 s
  // ts(91) with ".5" appended is T-90.5, an age of 90.5 s. It is just past the limit, so
  // fractional ages are compared rather than truncated to 90.
  EXPECT_TRUE(read(R"({"ts": )" + ts(91) + R"(.5, "a": 1})").empty());     // older
  EXPECT_FALSE(read(R"({"ts": )" + ts(-30) + R"(, "a": 1})").empty());     // written "in the future"
  EXPECT_TRUE(read(R"({"a": 1})").empty());                                 // no ts
  // `ts` as a string is rejected even though it holds the current time.
  EXPECT_TRUE(read(R"({"ts": ")" + ts(0) + R"("})").empty());
  EXPECT_TRUE(read("[1]").empty());
  EXPECT_TRUE(read("{").empty());
  // A missing file reads as empty rather than failing.
  EXPECT_TRUE(cli::_leer_estado(d / "missing.json", 90, T).empty());
}

// `_sep_para` picks the separator by charset name. UTF-8 in either spelling gives the two-byte
// form, ISO-8859-15 the one-byte form, and ASCII, KOI8-R or an empty name the bar.
TEST(StatusPieces, SeparatorFollowsTheEncoding) {
  EXPECT_EQ(cli::_sep_para("UTF-8"), "  \xc2\xb7  ");
  EXPECT_EQ(cli::_sep_para("utf8"), "  \xc2\xb7  ");
  EXPECT_EQ(cli::_sep_para("ISO-8859-15"), "  \xb7  ");
  EXPECT_EQ(cli::_sep_para("ANSI_X3.4-1968"), "  |  ");
  EXPECT_EQ(cli::_sep_para("KOI8-R"), "  |  ");
  EXPECT_EQ(cli::_sep_para(""), "  |  ");
}

TEST(StatusPieces, SafeTextEscapesControlsAndBrokenUtf8) {
  EXPECT_EQ(cli::_seguro("ni\xc3\xb1o \xe2\x82\xac"), "ni\xc3\xb1o \xe2\x82\xac");
  // ESC, tab and DEL become the four-character `\xNN` text, while printable characters pass
  // unchanged.
  EXPECT_EQ(cli::_seguro("a\x1b[2Jb\tc\x7f"), "a\\x1b[2Jb\\x09c\\x7f");
  EXPECT_EQ(cli::_seguro("\xc2\x9b" "31m"), "\\u009b31m");
  // Bytes that are not valid UTF-8 are escaped one by one as `\xNN`.
  EXPECT_EQ(cli::_seguro("\x9b\xff" "ok"), "\\x9b\\xffok");
  // `_ancho` counts characters, not bytes: 5 bytes here give a width of 4.
  EXPECT_EQ(cli::_ancho("ni\xc3\xb1o"), 4u);
  // `_primeros` cuts by characters, so the 2-character prefix keeps the multibyte character whole
  // (3 bytes).
  EXPECT_EQ(cli::_primeros("a\xc3\xb1" "bc", 2), "a\xc3\xb1");
}

}  // namespace
}  // namespace zelto::testing
