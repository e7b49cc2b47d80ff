// zelto-setup as a person or a script runs it: messages, exit statuses, files, and what reached
// the stand-in backend.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "common/yaml_safe.h"
#include "upnp/upnp.h"
#include "setup_fixture.h"
#include "wireguard/conf.h"
#include "wireguard/keys.h"

namespace zelto {
namespace {

using namespace zelto::testing;
using nlohmann::json;

// Paths are compared exactly with the "path" that the backend records for each request, trailing
// slash included, so a request sent without the slash would not be counted.
const std::string LOGIN = "/api/login/";
const std::string PROVISIONING = "/api/zelto/provisioning/";
const std::string REGISTER = "/api/zelto/device/register/";

std::vector<std::string> lines_of(const std::string& text) { return split_lines(text); }

// Keeps the permission bits together with setuid, setgid and sticky (mask 07777). It returns 0
// when stat fails, so a missing file fails a comparison with 0600 instead of reading an unset
// struct.
mode_t mode_of(const fs::path& p) {
  struct stat st{};
  return stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

using SetupRun = SetupProgram;

// The first run links an unregistered account. The second run, on the same folder, finds the
// account ready and must only rebuild the clients.
TEST_F(SetupRun, NewMachineIsLinkedThenReadyChangesNothingElse) {
  rest.scenario({{"clients", {"movil", "portatil"}}});
  // --yes answers the registration question. --no-relay skips the connection check and the
  // firewall, which is why the output is exactly the listed lines.
  RunResult r = run_stdin({"--yes", "--no-relay"});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  // The program writes the machine's id under data_dir. It is trimmed because the file may end in
  // a newline.
  std::string device_id = trim(slurp(etc() / "device_id"));
  EXPECT_EQ(lines_of(r.out), (std::vector<std::string>{
                                 "Sesion iniciada como ana@example.com.",
                                 "Servidor WireGuard creado en " + server().string() + " (red 10.8.0.0/24, puerto 51820/udp).",
                                 "Servidor 'Casa' todavia no esta en marcha en ningun equipo.",
                                 "Credenciales del agente guardadas en " + agent().string(),
                                 "Puertos UPnP guardados en " + ports().string(),
                                 "Cliente 'movil' rehecho con claves nuevas.",
                                 "Cliente 'portatil' rehecho con claves nuevas.",
                                 "El servidor esta parado: las configuraciones se entregaran cuando arranque.",
                                 "",
                                 "Listo. Arranca el servidor, y que lo haga tambien al encender:",
                                 "  sudo zelto enable",
                             }));

  // Registered with this machine's id, the server's public key and the port.
  auto reg = requests_to(REGISTER);
  ASSERT_EQ(reg.size(), 1u);
  // The private key is read back from the generated server file. Its derived public key must equal
  // the one sent at registration. The dereference assumes the file has a PrivateKey.
  std::string priv = *wireguard::parse(slurp(server())).get("PrivateKey");
  EXPECT_EQ(reg[0]["json"]["device_id"], device_id);
  EXPECT_EQ(reg[0]["json"]["server_public_key"], wireguard::pubkey(priv));
  EXPECT_EQ(reg[0]["json"]["listen_port"], 51820);
  // This is false because the account had no registered device, so nothing was moved.
  EXPECT_EQ(reg[0]["json"]["replace"], false);
  EXPECT_EQ(reg[0]["headers"]["X-Device-Id"], device_id);
  // at(0) throws when no provisioning request was made. That fails the test instead of indexing an
  // empty vector.
  EXPECT_EQ(requests_to(PROVISIONING).at(0)["headers"]["X-Device-Id"], device_id);

  // The exact bytes expected in agent.yaml: the tokens from the backend's registration answer, the
  // mail, the server name and the port, in this order and quoted.
  EXPECT_EQ(slurp(agent()),
            "device_token: \"devtok-1\"\nemail: \"ana@example.com\"\nws_token: \"wstok-1\"\nvpn_name: \"Casa\"\nvpn_port: 51820\n");
  // The credentials file must be readable and writable only by its owner.
  EXPECT_EQ(mode_of(agent()), 0600u);
  EXPECT_EQ(ports_status(ports()), (PortsStatus{{"VPN", true}}));
  EXPECT_TRUE(fs::exists(clients_dir() / "movil.conf"));
  EXPECT_TRUE(fs::exists(clients_dir() / "portatil.conf"));
  // With --no-relay the firewall tool is never invoked.
  EXPECT_TRUE(tools.calls("ufw").empty());

  // Again on the linked machine: "ready", no register, the same files, the clients remade.
  std::string server_before = slurp(server());
  // Snapshots taken before the second run, so what it left untouched can be compared byte for
  // byte.
  std::string agent_before = slurp(agent());
  std::string ports_before = slurp(ports());
  std::string movil_before = slurp(clients_dir() / "movil.conf");
  r = run_stdin({"--no-relay"});  // no question is asked, so no --yes is needed
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  auto out = lines_of(r.out);
  // This guards the out[1] and out[2] reads below.
  ASSERT_GE(out.size(), 3u);
  EXPECT_EQ(out[1], "Servidor WireGuard: se usa el que ya hay en " + server().string() + ".");
  EXPECT_EQ(out[2], "Credenciales del agente guardadas en " + agent().string());
  EXPECT_NE(r.out.find("Borrados los 2 cliente(s) que habia en el equipo: se rehacen desde la lista de la cuenta."),
            std::string::npos);
  // The count is still one: the second run made no new registration request.
  EXPECT_EQ(requests_to(REGISTER).size(), 1u);
  EXPECT_EQ(slurp(agent()), agent_before);
  EXPECT_EQ(slurp(ports()), ports_before);
  // Only the peers changed in the server file: the interface is the same.
  EXPECT_EQ(wireguard::parse(slurp(server())).interface, wireguard::parse(server_before).interface);
  EXPECT_NE(slurp(clients_dir() / "movil.conf"), movil_before);  // new keys
}

// Priority order: standard input, then -p, then ZELTO_PASSWORD. An empty -p counts as absent. Only
// the trailing CR LF of the stdin line is stripped.
TEST_F(SetupRun, PasswordSources) {
  struct Case {
    const char* name;
    std::string good_password;
    std::vector<std::string> args;
    std::string input;
    std::vector<std::pair<std::string, std::string>> env;
    int status;
  };
  // The second and third cases together show that blanks are kept. "secreto  \r\n" matches the
  // password "secreto  " (exit 0), while "secreto \n" does not match "secreto" (exit 1).
  std::vector<Case> cases = {
      {"stdin CR LF removed", "secreto", {"--password-stdin"}, "secreto\r\n", {}, 0},
      {"stdin trailing blanks kept", "secreto  ", {"--password-stdin"}, "secreto  \r\n", {}, 0},
      {"stdin trailing blanks are part of it", "secreto", {"--password-stdin"}, "secreto \n", {}, 1},
      {"stdin beats -p", "secreto", {"--password-stdin", "-p", "otra"}, "secreto\n", {}, 0},
      {"-p beats ZELTO_PASSWORD", "secreto", {"-p", "secreto"}, "", {{"ZELTO_PASSWORD", "otra"}}, 0},
      {"ZELTO_PASSWORD", "secreto", {}, "", {{"ZELTO_PASSWORD", "secreto"}}, 0},
      {"empty -p falls to ZELTO_PASSWORD", "secreto", {"-p", ""}, "", {{"ZELTO_PASSWORD", "secreto"}}, 0},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Each case sets the password the backend accepts and leaves no registered device, so every
    // run takes the same path.
    rest.scenario({{"password", tc.good_password}, {"registered_device_id", nullptr}});
    std::vector<std::string> args = {"-e", "ana@example.com", "--yes", "--no-relay"};
    args.insert(args.end(), tc.args.begin(), tc.args.end());
    std::vector<std::pair<std::string, std::string>> env = tc.env;
    // Cases without their own environment pass an empty ZELTO_PASSWORD, so a value in the runner's
    // environment cannot supply the password.
    if (env.empty()) env = {{"ZELTO_PASSWORD", ""}};
    RunResult r = run(args, tc.input, env);
    EXPECT_EQ(r.code, tc.status) << r.out << r.err;
    // Only the failing case checks its message. The others just need the status.
    if (tc.status == 1) {
      EXPECT_EQ(r.err, "ERROR: Usuario o contrasena incorrectos.\n");
    }
  }
  // "\r\n" leaves an empty password after stripping. That is a usage error (exit 2), like the
  // option errors.
  RunResult empty = run_stdin({"--yes"}, "\r\n");
  EXPECT_EQ(empty.code, 2);
  EXPECT_EQ(empty.err, "Contrasena vacia.\n");
}

// Answers are trimmed and case-insensitive, accented forms and English yes are accepted, and "sii"
// is refused. Any refusal exits 1 without registering.
TEST_F(SetupRun, ConfirmationAnswers) {
  struct Case {
    std::string answer;
    bool yes;
  };
  std::vector<Case> cases = {{"", false},   {"n", false},   {"no", false},   {"sii", false}, {"S", true},
                             {" si ", true}, {"Sí", true},  {"SÍ", true},    {"y", true},    {"YES", true}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.answer);
    // An empty scenario is an unregistered account, so the registration question is asked.
    rest.scenario(json::object());
    RunResult r = run_stdin({"--no-relay"}, GOOD_PASSWORD + "\n" + tc.answer + "\n");
    EXPECT_NE(r.out.find("Registrar ESTE equipo como tu servidor Zelto? [s/N]: "), std::string::npos) << r.out;
    EXPECT_EQ(r.code, tc.yes ? 0 : 1) << r.out << r.err;
    EXPECT_EQ(requests_to(REGISTER).size(), tc.yes ? 1u : 0u);
    if (!tc.yes) {
      // On a refusal the prompt is the last thing printed and nothing goes to stderr.
      EXPECT_TRUE(ends_with(r.out, "[s/N]: ")) << r.out;  // nothing more is said
      EXPECT_EQ(r.err, "");
    }
    // This removes the file a yes wrote, so the next case starts with no credentials.
    fs::remove(agent());
  }
  // End of input at the question counts as no.
  rest.scenario(json::object());
  // Only the password line is given, so reading the answer reaches end of input.
  EXPECT_EQ(run_stdin({"--no-relay"}, GOOD_PASSWORD + "\n").code, 1);
}

// The account is registered to another machine. A refusal must leave the local credentials and
// ports files as they were.
TEST_F(SetupRun, OtherDevice) {
  // An older credentials file with owner-only permissions is written first, so the test can check
  // it survives.
  dir.write("etc/agent.yaml", "device_token: viejo\nemail: a@b\n", 0600);
  dir.write("etc/UPNP_conf.yaml", "- {Name: SSH}\n");
  json other = {{"registered_device_id", "otro-equipo"}, {"clients_count", 3}};
  const std::string warning = "AVISO: el servidor ya esta instalado en Portatil de Ana (ultima conexion: 2025-01-30 21:14)";
  const std::string consequence =
      "Si continuas, ese equipo dejara de funcionar y los 3 clientes tendran que descargar de nuevo su configuracion.";

  rest.scenario(other);
  RunResult no = run_stdin({"--no-relay"}, GOOD_PASSWORD + "\nn\n");
  EXPECT_EQ(no.code, 1);
  auto out = lines_of(no.out);
  // Five lines: the prompt has no newline but still counts as the last line.
  ASSERT_EQ(out.size(), 5u) << no.out;
  EXPECT_EQ(out[2], warning);
  EXPECT_EQ(out[3], consequence);
  EXPECT_EQ(out[4], "Trasladar el servidor a ESTE equipo? [s/N]: ");
  EXPECT_TRUE(requests_to(REGISTER).empty());
  // Refusing to move keeps both pre-existing files byte for byte.
  EXPECT_EQ(slurp(agent()), "device_token: viejo\nemail: a@b\n");
  EXPECT_EQ(slurp(ports()), "- {Name: SSH}\n");

  // --replace moves the server without asking, with replace true.
  rest.scenario(other);
  // --replace skips the move question, and the request carries replace true.
  RunResult moved = run_stdin({"--replace", "--no-relay"}, GOOD_PASSWORD + "\n");
  EXPECT_EQ(moved.code, 0) << moved.out << moved.err;
  EXPECT_EQ(moved.out.find("[s/N]"), std::string::npos);
  auto reg = requests_to(REGISTER);
  ASSERT_EQ(reg.size(), 1u);
  EXPECT_EQ(reg[0]["json"]["replace"], true);
  // After the move, the backend's record holds this machine's id.
  EXPECT_EQ(rest.state()["registered_device_id"], trim(slurp(etc() / "device_id")));
  EXPECT_NE(slurp(agent()).find("devtok-1"), std::string::npos);

  // The device described with what the record has.
  rest.scenario({{"registered_device_id", "otro"}, {"device", {{"device_name", "pi\x1b[31m"}}}});
  // This input is the password, then an empty answer, which counts as no.
  RunResult plain = run_stdin({"--no-relay"}, GOOD_PASSWORD + "\n\n");
  EXPECT_NE(plain.out.find("AVISO: el servidor ya esta instalado en pi [31m (ultima conexion: nunca)\n"), std::string::npos)
      << plain.out;
  EXPECT_NE(plain.out.find("los 0 clientes"), std::string::npos);
  // A device that is not an object is described generically. A count given as text is not taken as
  // a number, so it prints as 0.
  rest.scenario({{"registered_device_id", "otro"}, {"device", "no es un registro"}, {"clients_count", "7"}});
  plain = run_stdin({"--no-relay"}, GOOD_PASSWORD + "\n\n");
  EXPECT_NE(plain.out.find("instalado en otro equipo (ultima conexion: nunca)\n"), std::string::npos) << plain.out;
  EXPECT_NE(plain.out.find("los 0 clientes"), std::string::npos);
}

// On an unregistered account --replace does not answer the registration question, so the empty
// answer refuses.
TEST_F(SetupRun, ReplaceWithStateNewStillAsks) {
  rest.scenario(json::object());
  RunResult r = run_stdin({"--replace", "--no-relay"}, GOOD_PASSWORD + "\n\n");
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.out.find("Registrar ESTE equipo como tu servidor Zelto? [s/N]: "), std::string::npos);
}

// Every failure up to and including registration exits 1 with its exact message. It leaves the old
// files intact and never prints the password.
TEST_F(SetupRun, FailuresBeforeRegistrationWriteNothing) {
  const std::string agent_text = "device_token: viejo\nemail: a@b\n";
  const std::string ports_text = "- {Name: SSH}\n";
  struct Case {
    const char* name;
    json scenario;
    std::vector<std::string> args;
    std::string err;
  };
  // An unknown state is echoed as it appears in the record: the number 5 as 5, and null as null.
  std::vector<Case> cases = {
      {"wrong password", {{"password", "otra"}}, {"--yes"}, "ERROR: Usuario o contrasena incorrectos.\n"},
      {"unknown state", {{"state", "raro"}}, {"--yes"}, "ERROR: Estado desconocido: raro\n"},
      {"state not text", {{"record_extra", {{"state", 5}}}}, {"--yes"}, "ERROR: Estado desconocido: 5\n"},
      {"no state", {{"record_extra", {{"state", nullptr}}}}, {"--yes"}, "ERROR: Estado desconocido: null\n"},
      {"register refused", {{"reject", {{"api/zelto/device/register/", {{"status", 409}, {"body", {{"code", "in_use"}}}}}}}},
       {"--yes"}, "ERROR: Otro equipo esta sirviendo el servidor ahora mismo. Cierra la app alli primero.\n"},
      {"provisioning refused", {{"reject", {{"api/zelto/provisioning/", {{"status", 403}, {"body", {{"code", "hardware_server"}}}}}}}},
       {"--yes"}, "ERROR: El servidor Zelto es un dispositivo hardware; contacta con soporte.\n"},
      {"provisioning fails", {{"reject", {{"api/zelto/provisioning/", {{"status", 500}, {"body", ""}}}}}}, {"--yes"},
       "ERROR de red: 500 Server Error for url: " + rest.url() + "/api/zelto/provisioning/?vpn_port=51820\n"},
      {"register answers without ws_token", {{"record_extra", {{"ws_token", nullptr}}}}, {"--yes"},
       "ERROR: El backend no devolvio las credenciales del equipo (device_token, email, ws_token).\n"},
      {"login answer without token", {{"login_status", 200}, {"login_answer", json::object()}}, {"--yes"},
       "ERROR: El backend no devolvio un token.\n"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Both files are rewritten before each case, so a case cannot pass on the previous case's
    // contents.
    dir.write("etc/agent.yaml", agent_text, 0600);
    dir.write("etc/UPNP_conf.yaml", ports_text);
    rest.scenario(tc.scenario);
    RunResult r = run_stdin(tc.args);
    EXPECT_EQ(r.code, 1) << r.out;
    EXPECT_EQ(r.err, tc.err);
    EXPECT_EQ(slurp(agent()), agent_text);
    EXPECT_EQ(slurp(ports()), ports_text);
    // The password was typed on stdin and must not appear in the output.
    EXPECT_EQ(r.out.find(GOOD_PASSWORD), std::string::npos);
  }
}

TEST_F(SetupRun, NoInternetAndUnreachableBackend) {
  YAML::Node offline;
  // The connectivity probe points at a loopback port nothing answers. The program stops before
  // sending any request.
  offline["network"]["probe_port"] = closed_loopback_port();
  write_config(offline);
  RunResult r = run_stdin({"--yes"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "Sin conexion a Internet.\n");
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(rest.requests().empty());

  YAML::Node extra;
  int closed = closed_loopback_port();
  extra["backend"]["url"] = "http://127.0.0.1:" + std::to_string(closed);
  // write_config rebuilds the whole file, so the probe goes back to the backend's port and only
  // the backend URL is broken.
  write_config(extra);
  r = run_stdin({"--yes"});
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(starts_with(r.err, "ERROR de red: ")) << r.err;
  // The network error names the unreachable port, but never the password.
  EXPECT_NE(r.err.find(std::to_string(closed)), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find(GOOD_PASSWORD), std::string::npos);
  // A failed login leaves no credentials file behind.
  EXPECT_FALSE(fs::exists(agent()));
}

// Usage errors exit 2. --port must be an integer from 1 to 65535, so "0" and "65536" are refused
// like "abc".
TEST_F(SetupRun, OptionErrors) {
  RunResult none = run({"--password-stdin"});
  EXPECT_EQ(none.code, 2);
  EXPECT_EQ(none.err, "Falta -e/--email. Ayuda: zelto-setup -h\n");
  RunResult version = run({"--version"});
  EXPECT_EQ(version.code, 0);
  EXPECT_EQ(version.out, "3.0.2\n");
  for (const char* port : {"abc", "0", "65536"}) {
    RunResult bad = run({"-e", "a@b", "--port", port});
    EXPECT_EQ(bad.code, 2) << port;
    EXPECT_TRUE(starts_with(bad.err, "usage: zelto-setup")) << bad.err;
  }
  RunResult unknown = run({"-e", "a@b", "--bogus"});
  EXPECT_EQ(unknown.code, 2);
  // None of these runs reached the backend.
  EXPECT_TRUE(rest.requests().empty());
}

TEST_F(SetupRun, ReadyWithoutUpnpConfigLeavesThePortsFile) {
  dir.write("etc/UPNP_conf.yaml", "- {Name: SSH}\n");
  // The backend answers without an upnp_config, so the ports file is reported as saved but its
  // contents are kept.
  rest.scenario({{"upnp_config", nullptr}});
  ASSERT_EQ(run_stdin({"--yes", "--no-relay"}).code, 0);  // registers: "new"
  RunResult r = run_stdin({"--no-relay"});                 // "ready"
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("Puertos UPnP guardados en " + ports().string() + "\n"), std::string::npos);
  EXPECT_EQ(slurp(ports()), "- {Name: SSH}\n");
}

TEST_F(SetupRun, ConnectionModeDirectOpensTheFirewall) {
  // A plan without relay decides direct without reading the network.
  rest.scenario({{"plan", {{"relay", false}, {"name", "basico"}}}, {"vpn_port", 51999}, {"clients", json::array()}});
  // Without --no-relay the connection mode is decided. With a relay-less plan that means direct
  // mode, which opens the firewall.
  RunResult r = run_stdin({"--yes", "--port", "51999"});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  const std::string expected_tail =
      "Puertos UPnP guardados en " + ports().string() +
      "\n\nComprobando si tu conexion admite conexiones entrantes...\n"
      "Puerto 51999/udp abierto en el cortafuegos (ufw).\n"
      "Tu conexion admite conexiones directas: no hace falta relay.\n\n"
      "Listo. Arranca el servidor, y que lo haga tambien al encender:\n  sudo zelto enable\n";
  EXPECT_TRUE(ends_with(r.out, expected_tail)) << r.out;
  // Direct mode records relay_endpoint as null. With --no-relay the key is absent altogether.
  EXPECT_TRUE(ends_with(slurp(agent()), "vpn_port: 51999\nrelay_endpoint: null\n")) << slurp(agent());
  auto ufw = tools.calls("ufw");
  ASSERT_FALSE(ufw.empty());
  // The last call is checked because other calls to the tool, such as the status query it answers,
  // can come first.
  EXPECT_EQ(ufw.back(), (std::vector<std::string>{"allow", "51999/udp", "comment", "Zelto WireGuard"}));
  EXPECT_NE(slurp(server()).find("ListenPort = 51999\n"), std::string::npos);

  // firewall.manage false: the line says so and no tool runs.
  YAML::Node extra;
  extra["firewall"]["manage"] = false;
  write_config(extra);
  // The account is registered now, so no question is asked and --yes is not needed.
  r = run_stdin({"--port", "51999"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("\nCortafuegos: no se toca (firewall.manage = false).\n"), std::string::npos) << r.out;
  // The call count is unchanged: with manage false the tool did not run again.
  EXPECT_EQ(tools.calls("ufw").size(), ufw.size());
}

TEST_F(SetupRun, NoRelaySkipsTheModeAndTheFirewall) {
  rest.scenario(json::object());
  RunResult r = run_stdin({"--yes", "--no-relay"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out.find("Comprobando"), std::string::npos);
  // Converted to bool, a yaml-cpp node is true for an explicit null, so false here means the key
  // is missing.
  EXPECT_FALSE(load_yaml_file(agent())["relay_endpoint"]);
  EXPECT_TRUE(tools.calls("ufw").empty());
  // No relay request is made when the mode step is skipped.
  EXPECT_TRUE(requests_to("/api/zelto/relay/enable/").empty());
}

}  // namespace
}  // namespace zelto
