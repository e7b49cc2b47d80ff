// Unlink, retirement and uninstall against stand-ins: systemctl on PATH, the account API and a
// fault-injecting router on loopback.
#include <gtest/gtest.h>

#include <map>
#include <regex>

#include "cli/status.h"
#include "cli/unlink.h"
#include "cli_harness.h"
#include "machine_fixture.h"
#include "network/echo_fixture.h"
#include "upnp/router_bed.h"

namespace zelto::testing {
namespace {

using nlohmann::json;
using Args = std::vector<std::string>;

// The account API stand-in (standin_account.py): `password` logs in.
class AccountStandIn {
 public:
  // Starts the account script with the accepted password and a file where it appends each request.
  // Constructing this blocks until the script's log has its first full line, which holds the port
  // it listens on.
  explicit AccountStandIn(const std::string& password = "buena")
      : process_({"/usr/bin/python3", std::string(ZELTO_SOURCE_DIR) + "/tests/cli/standin_account.py", password,
                  (dir_ / "requests").string()}) {
    wait_until([&] { return process_.log().find('\n') != std::string::npos; }, 10);
    port_ = trim(process_.log().substr(0, process_.log().find('\n')));
  }
  std::string url() const { return "http://127.0.0.1:" + port_; }
  // One JSON object per line of the requests file. Before any request the file does not exist and
  // the result is empty.
  std::vector<json> requests() const {
    std::vector<json> out;
    if (!fs::exists(dir_ / "requests")) return out;
    for (const auto& line : split_lines(slurp(dir_ / "requests")))
      if (!line.empty()) out.push_back(json::parse(line));
    return out;
  }

 private:
  // Declared before `process_`, so it exists when the constructor's initializer builds the
  // script's arguments from it.
  TempDir dir_;
  BackgroundProcess process_;
  std::string port_;
};

// Must match the `InternalClient` in `kPorts` and the router mapping that `Linked` marks as ours.
const char* const kOurs = "192.168.1.50";
const char* const kPorts =
    "- {Name: VPN, Protocol: UDP, ExternalPort: 51820, InternalPort: 51820, InternalClient: 192.168.1.50, Active: true}\n"
    "- {Name: SSH, Protocol: TCP, ExternalPort: 2222, InternalPort: 22, InternalClient: 192.168.1.50, Active: false}\n";

// A linked machine: credentials, relay files, snapshot, two clients, a ports file whose VPN
// mapping on the router is ours while the SSH one belongs to another host.
struct Linked {
  // The router starts with two mappings: UDP 51820 for our address and TCP 2222 for another host.
  // Unlink must delete only the first.
  explicit Linked(const std::string& backend_url, const std::string& data_folder = "zelto")
      : m(data_folder),
        igd(json{{"mappings", {{{"port", 51820}, {"proto", "UDP"}, {"client", kOurs}},
                               {{"port", 2222}, {"proto", "TCP"}, {"client", "192.168.1.99"}}}}}) {
    m.yaml()["backend"]["url"] = backend_url;
    m.yaml()["upnp"]["root_url"] = igd.root_url();
    m.save_config();
    m.link();
    for (const char* f : {"relay.key", "relay.key.owner", "wg-relay.conf"}) m.write_data(f, std::string("secreto ") + f);
    // A status file with ts 1, long stale, which unlink must still delete with the account files.
    m.write_data("estado.json", "{\"ts\": 1}");
    m.write_data("UPNP_conf.yaml", kPorts);
    m.write_data("device_id", "equipo-de-prueba\n");
    // Two clients, which is where the "2 cliente(s)" counts in the messages come from.
    m.write_server({{"movil", "10.8.0.2", 0}, {"portatil", "10.8.0.3", 0}});
    m.write_data("clients/movil.conf", "[Interface]\n");
    m.write_data("clients/portatil.conf", "[Interface]\n");
    m.write_data("clients/clients.json", R"({"movil": {"address": "10.8.0.2"}, "portatil": {"address": "10.8.0.3"}})");
  }
  // Every file of the machine with its bytes.
  std::map<std::string, std::string> files() const {
    // Snapshots every regular file under the data folder and the server configuration's directory.
    // Comparing two snapshots proves that nothing was written or deleted.
    std::map<std::string, std::string> out;
    for (const auto& root : {m.data(), m.server_conf().parent_path()})
      for (const auto& e : fs::recursive_directory_iterator(root))
        if (e.is_regular_file()) out[e.path().string()] = slurp(e.path());
    return out;
  }
  // Each `DeletePortMapping` request the router received, as "PROTO/port", for example
  // "UDP/51820".
  std::vector<std::string> deleted_mappings() const {
    std::vector<std::string> out;
    for (const auto& c : igd.calls())
      if (c["action"] == "DeletePortMapping")
        out.push_back(c["args"]["NewProtocol"].get<std::string>() + "/" + c["args"]["NewExternalPort"].get<std::string>());
    return out;
  }
  // True only when all five account files are gone. The ports file and `device_id` are
  // deliberately not among them.
  bool account_files_gone() const {
    for (const char* f : {"agent.yaml", "relay.key", "relay.key.owner", "wg-relay.conf", "estado.json"})
      if (fs::exists(m.data() / f)) return false;
    return true;
  }
  Machine m;
  FakeIgd igd;
};

const std::string kIntro =
    "Se va a desvincular este equipo de ana@example.com:\n"
    "  - se para el servidor VPN y sus clientes dejan de conectar\n"
    "  - se suelta su puerto del router y del relay\n"
    "  - se borran sus credenciales y las claves de sus clientes\n"
    "  - deja de arrancar con el sistema\n";
const std::string kAsk = "Desvincular este equipo? [s/N] ";
// The closing hint, printed after a successful unlink.
const std::string kClosing = "\nPara volver a usarlo como servidor:  sudo zelto setup -e " + std::string(cli::EMAIL_EJEMPLO) + "\n";

class Unlink : public ::testing::Test {
 protected:
  CliOutcome unlink(const Linked& l, Args extra, const std::string& input = "") {
    Args rest{"unlink"};
    rest.insert(rest.end(), extra.begin(), extra.end());
    // `ZELTO_PASSWORD` is set empty on every run, so any value in the test process's environment
    // cannot supply the password.
    return run_cli({.args = l.m.args(rest), .input = input, .env = {{"ZELTO_PASSWORD", ""}}, .root = sys.with_systemd()});
  }
  SystemStandIns sys;
  // One account process serves the whole test, and its requests accumulate across every unlink in
  // it.
  AccountStandIn account;
};

// Runs as uid 65534, which requires the test itself to run as root.
TEST_F(Unlink, RefusesANormalUser) {
  ZELTO_REQUIRE_ROOT();
  Linked l(account.url());
  CliOutcome r = run_cli({.args = l.m.args({"unlink", "-y"}), .as_user = 65534, .root = sys.with_systemd()});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "Hace falta root para unlink. Prueba con: sudo zelto unlink\n");
  EXPECT_EQ(r.out, "");
}

// An unlinked machine exits 1 before any login or systemctl action.
TEST_F(Unlink, UnlinkedMachineHasNothingToDo) {
  Machine m;
  CliOutcome r = run_cli({.args = m.args({"unlink"}), .root = sys.with_systemd()});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "Este equipo no esta vinculado a ninguna cuenta: no hay nada que desvincular.\n");
  EXPECT_TRUE(account.requests().empty());
  EXPECT_TRUE(sys.systemctl_actions().empty());
}

// The confirmation is trimmed and compared case-insensitively against si, s, yes and y. The
// accented form, an empty line, no input, "no" and "sii" all cancel.
TEST_F(Unlink, OnlyAPlainYesGoesOn) {
  const struct {
    std::string answer;
    bool goes_on;
  } answers[] = {{"s\xc3\xad\n", false}, {"\n", false}, {"", false}, {"no\n", false}, {"sii\n", false},
                 {"si\n", true},         {" S \n", true}, {"YES\n", true}, {"y\n", true}};
  for (const auto& a : answers) {
    SCOPED_TRACE("answer: " + a.answer);
    Linked l(account.url());
    auto before = l.files();
    size_t calls = sys.systemctl_actions().size();
    // The answer line comes first on stdin, then the password line read by `--password-stdin`.
    CliOutcome r = unlink(l, {"--password-stdin"}, a.answer + "buena\n");
    if (a.goes_on) {
      EXPECT_EQ(r.code, 0) << r.out << r.err;
      EXPECT_TRUE(l.account_files_gone());
    } else {
      EXPECT_EQ(r.code, 1);
      EXPECT_EQ(r.out, kIntro + kAsk + "Cancelado: no se ha tocado nada.\n");
      // A cancelled unlink leaves every file byte for byte, adds no systemctl action and deletes
      // no mapping.
      EXPECT_EQ(l.files(), before);
      EXPECT_EQ(sys.systemctl_actions().size(), calls);
      EXPECT_TRUE(l.deleted_mappings().empty());
    }
  }
  // Only the unlinks that went on logged in.
  int logins = 0;
  for (const auto& q : account.requests()) logins += q["path"] == "/api/login/";
  // Four answers in the table go on, so there are exactly four logins. Cancelled runs never reach
  // the login.
  EXPECT_EQ(logins, 4);
}

// With `-y` there is no question, so stdout is only the intro. A rejected login must leave files,
// units and router untouched.
TEST_F(Unlink, WrongPasswordTouchesNothing) {
  Linked l(account.url());
  auto before = l.files();
  CliOutcome r = unlink(l, {"-y", "-p", "mala"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, kIntro);
  EXPECT_EQ(r.err, "ERROR: Usuario o contrasena incorrectos. No se ha tocado nada.\n");
  EXPECT_EQ(l.files(), before);
  EXPECT_TRUE(sys.systemctl_actions().empty());
  EXPECT_TRUE(l.deleted_mappings().empty());
  ASSERT_EQ(account.requests().size(), 1u);
  // The single request recorded by the account script holds only the username in its body.
  EXPECT_EQ(account.requests()[0]["body"], json({{"username", "ana@example.com"}}));
}

// The order of the steps shows in the messages: stop the units, release the port, unregister,
// delete local files.
TEST_F(Unlink, CleansInOrderAndTellsTheBackend) {
  Linked l(account.url());
  CliOutcome r = unlink(l, {"--password-stdin"}, "si\nbuena\n");
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, kIntro + kAsk +
                       "Servidor parado y fuera del arranque.\n"
                       "Puerto del router liberado (VPN UDP/51820).\n"
                       "Equipo desvinculado de Zelto.\n"
                       "Borradas las credenciales y 2 cliente(s) de este equipo.\n" + kClosing);
  EXPECT_EQ(r.err, "");
  // One `disable --now` covers both units at once.
  EXPECT_EQ(sys.systemctl_actions(), (std::vector<Args>{{"disable", "--now", "zelto-upnp", "zelto-notify"}}));
  EXPECT_EQ(l.deleted_mappings(), Args{"UDP/51820"});  // the other host's SSH mapping stays
  auto q = account.requests();
  ASSERT_EQ(q.size(), 2u);
  EXPECT_EQ(q[0]["path"], "/api/login/");
  EXPECT_EQ(q[1]["path"], "/api/zelto/device/unregister/");
  // The device identifier is the content of the `device_id` file without its trailing newline.
  EXPECT_EQ(q[1]["device"], "equipo-de-prueba");
  EXPECT_EQ(q[1]["auth"], "Bearer tok-prueba");
  EXPECT_TRUE(l.account_files_gone());
  // What unlink keeps: the data folder setting, the configuration, the ports file, `device_id`,
  // and the server file with its `[Peer]` sections removed.
  EXPECT_EQ(l.m.settings().data_dir(), l.m.data());
  EXPECT_TRUE(fs::exists(l.m.config()));
  EXPECT_TRUE(fs::exists(l.m.data() / "UPNP_conf.yaml"));
  EXPECT_TRUE(fs::exists(l.m.data() / "device_id"));
  ASSERT_TRUE(fs::exists(l.m.server_conf()));
  EXPECT_EQ(slurp(l.m.server_conf()).find("[Peer]"), std::string::npos);
  EXPECT_FALSE(fs::exists(l.m.data() / "clients/movil.conf"));
}

// Port-closed backend: unregister fails, but the cleanup still runs and the warning is printed
// between the router and deletion steps.
TEST_F(Unlink, UnreachableBackendStillCleansWithTheWarning) {
  Linked l("http://127.0.0.1:" + std::to_string(closed_loopback_port()));
  CliOutcome r = unlink(l, {"-y", "-p", "buena"});
  EXPECT_EQ(r.code, 0) << r.err;
  // Escapes the intro's `.`, `(`, `)`, `[`, `]` and `?` with a backslash (`$&` is the matched
  // character), so the intro matches literally inside the regex.
  std::regex want(std::regex_replace(kIntro, std::regex(R"([.()\[\]?])"), R"(\$&)") +
                  "Servidor parado y fuera del arranque\\.\n"
                  "Puerto del router liberado \\(VPN UDP/51820\\)\\.\n"
                  "AVISO: no se pudo avisar a Zelto \\([^\n]+\\)\\. Este equipo se limpia igual;\n"
                  "       el servidor se podra trasladar a otro equipo desde alli\\.\n"
                  "Borradas las credenciales y 2 cliente\\(s\\) de este equipo\\.\n\n"
                  "Para volver a usarlo como servidor:  sudo zelto setup -e [^\n]+\n");
  EXPECT_TRUE(std::regex_match(r.out, want)) << r.out;
  EXPECT_EQ(sys.systemctl_actions(), (std::vector<Args>{{"disable", "--now", "zelto-upnp", "zelto-notify"}}));
  EXPECT_EQ(l.deleted_mappings(), Args{"UDP/51820"});
  EXPECT_TRUE(l.account_files_gone());
}

// With no ports file and no systemd, the router and unit steps print nothing, and neither
// systemctl nor the router is contacted.
TEST_F(Unlink, WithoutPortsFileOrSystemdThoseStepsSaySilent) {
  Linked l(account.url());
  fs::remove(l.m.data() / "UPNP_conf.yaml");
  CliOutcome r = run_cli({.args = l.m.args({"unlink", "-y", "-p", "buena"}), .root = sys.without_systemd()});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, kIntro + "Equipo desvinculado de Zelto.\nBorradas las credenciales y 2 cliente(s) de este equipo.\n" + kClosing);
  EXPECT_TRUE(sys.calls("systemctl").empty());
  EXPECT_TRUE(l.igd.calls().empty());
}

// Retirement is called directly with `nullptr`. It ends the process itself with exit code 0, so
// the `return 42` never counts. Its messages go to stderr and stdout stays empty.
TEST_F(Unlink, RetirementCleansStopsTheUnitsAndEndsTheProcess) {
  Linked l("http://127.0.0.1:9");
  Settings settings = l.m.settings();
  CliOutcome r = run_cli({.root = sys.with_systemd(), .body = [settings]() -> int {
                            retirar_equipo(settings, nullptr);
                            return 42;  // never reached
                          }});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("Puerto del router liberado (VPN UDP/51820)."), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Equipo retirado: borradas las credenciales y 2 cliente(s). Para volver a usarlo: sudo zelto setup -e "),
            std::string::npos)
      << r.err;
  EXPECT_EQ(sys.systemctl_actions(), (std::vector<Args>{{"disable", "--now", "zelto-upnp", "zelto-notify"}}));
  EXPECT_EQ(l.deleted_mappings(), Args{"UDP/51820"});
  EXPECT_TRUE(l.account_files_gone());
  EXPECT_TRUE(fs::exists(l.m.config()));
  EXPECT_TRUE(fs::exists(l.m.data() / "UPNP_conf.yaml"));
  EXPECT_TRUE(fs::exists(l.m.server_conf()));
  EXPECT_FALSE(fs::exists(l.m.data() / "clients/portatil.conf"));
}

// Uninstall removes the data folder only when its final component is "zelto" in any case, judged
// on the real folder even when the configuration reaches it through a symbolic link.
TEST_F(Unlink, UninstallRemovesTheDataFolderOnlyWhenItIsOurs) {
  const struct {
    std::string folder;       // data folder, inside the test's temporary root
    bool through_link;        // configured through a symbolic link named "enlace"
    bool folder_goes;
  } cases[] = {{"etc/zelto", false, true}, {"srv/agent-data", false, false}, {"real/Zelto", true, true},
               {"srv/otra", true, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder);
    Linked l(account.url(), c.folder);
    fs::path configured = l.m.data();
    if (c.through_link) {
      // The link sits two levels above the data folder, named "enlace", and the configuration's
      // `data_dir` points at it.
      configured = l.m.data().parent_path().parent_path() / "enlace";
      fs::create_directory_symlink(l.m.data(), configured);
      l.m.yaml()["data_dir"] = configured.string();
      l.m.save_config();
    }
    CliOutcome r = run_cli({.args = l.m.args({"desinstalar"}), .root = sys.with_systemd()});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, "Puerto del router liberado (VPN UDP/51820).\nZelto Server desinstalado: no queda nada en este equipo.\n");
    EXPECT_EQ(fs::exists(l.m.data()), !c.folder_goes);
    EXPECT_TRUE(l.account_files_gone());
    // A folder that is kept still loses its client configurations.
    if (!c.folder_goes) {
      EXPECT_FALSE(fs::exists(l.m.data() / "clients/movil.conf"));
    }
    EXPECT_TRUE(fs::exists(l.m.server_conf()));  // no ownership note: not ours to delete
    // `sys` is shared across the cases, so only the latest systemctl action belongs to this case.
    EXPECT_EQ(sys.systemctl_actions().back(), (Args{"disable", "--now", "zelto-upnp", "zelto-notify"}));
  }
  // "/zelto" and "/" are refused. "/etc/zelto" and "/opt/x/ZELTO/", with or without a trailing
  // slash, are accepted.
  EXPECT_FALSE(_carpeta_borrable("/zelto"));
  EXPECT_FALSE(_carpeta_borrable("/"));
  EXPECT_TRUE(_carpeta_borrable("/etc/zelto"));
  EXPECT_TRUE(_carpeta_borrable("/opt/x/ZELTO/"));
}

// The server file is deleted only when the ownership note in the data folder holds its exact path.
// A note naming another file leaves it in place.
TEST_F(Unlink, UninstallDeletesTheServerFileOnlyWhenTheNoteNamesIt) {
  for (bool ours : {true, false}) {
    SCOPED_TRACE(ours ? "ours" : "someone else's");
    Linked l(account.url(), "srv/agent-data");
    // Without the ports file and without systemd, the only output lines are the server deletion
    // line (when ours) and the final one.
    fs::remove(l.m.data() / "UPNP_conf.yaml");
    l.m.write_data("servidor-wireguard-de-zelto", ours ? l.m.server_conf().string() : "/etc/wireguard/otro.conf");
    CliOutcome r = run_cli({.args = l.m.args({"desinstalar"}), .root = sys.without_systemd()});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, std::string(ours ? "Servidor WireGuard de Zelto borrado.\n" : "") +
                         "Zelto Server desinstalado: no queda nada en este equipo.\n");
    EXPECT_EQ(fs::exists(l.m.server_conf()), !ours);
    EXPECT_TRUE(sys.calls("systemctl").empty());
  }
}

}  // namespace
}  // namespace zelto::testing
