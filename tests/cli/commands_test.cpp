// The parser, the service actions and the log, against systemctl and journalctl stand-ins.
#include <gtest/gtest.h>

#include "cli/systemd.h"
#include "cli_harness.h"
#include "common/process.h"
#include "core/version.h"
#include "machine_fixture.h"

namespace zelto::testing {
namespace {

using Args = std::vector<std::string>;

class Commands : public ::testing::Test {
 protected:
  // The systemd flag picks the fake root the child sees: with_systemd holds run/systemd/system,
  // without_systemd is empty. When user is set, the child switches to that uid before running.
  CliOutcome zelto(const Args& args, bool systemd = true, std::optional<uid_t> user = std::nullopt) {
    return run_cli({.args = args, .as_user = user, .root = systemd ? sys.with_systemd() : sys.without_systemd()});
  }
  SystemStandIns sys;
  Machine m;
};

TEST_F(Commands, NoSubcommandPrintsTheHelpWithoutDesinstalar) {
  CliOutcome r = zelto({});
  EXPECT_EQ(r.code, 0);
  EXPECT_NE(r.out.find("El servidor Zelto de este equipo, desde la linea de comandos."), std::string::npos);
  for (const char* help : {"Vincular este equipo con tu cuenta de Zelto.", "Arrancar el servidor (tunel y agente).",
                           "Desvincular este equipo y dejarlo limpio.", "El registro del agente."})
    EXPECT_NE(r.out.find(help), std::string::npos) << help;
  // Listed among the choices, never described.
  for (const auto& line : split_lines(r.out))
    if (trim(line).rfind("desinstalar", 0) == 0) ADD_FAILURE() << "described: " << line;
  EXPECT_EQ(zelto({"--config", m.config().string(), "setup"}).code, 0);  // not first: no action
  CliOutcome v = zelto({"--version"});
  EXPECT_EQ(v.code, 0);
  // Only the version is printed; trim removes the trailing newline.
  EXPECT_EQ(trim(v.out), AGENT_VERSION);
}

TEST_F(Commands, SetupFirstIsHandedOverUnparsed) {
  // The setup program's own --version answers: the arguments reached it untouched.
  CliOutcome r = zelto({"setup", "--version"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(trim(r.out), AGENT_VERSION);
  // The answer with code 2 and zelto-setup's own message shows that setup's parser ran on the
  // arguments, not zelto's.
  CliOutcome missing = zelto({"setup", "--no-relay"});
  EXPECT_EQ(missing.code, 2);
  EXPECT_EQ(missing.err, "Falta -e/--email. Ayuda: zelto-setup -h\n");
  // After --config the parser is ours, and -e is not one of its options.
  CliOutcome parsed = zelto({"--config", "/x", "setup", "-e", "ana@example.com"});
  EXPECT_EQ(parsed.code, 2);
  EXPECT_NE(parsed.err.find("usage: zelto"), std::string::npos);
}

TEST_F(Commands, ServiceActionsRunSystemctlOverTheUnits) {
  const struct {
    std::string action;
    Args systemctl;
    std::string message;
  } cases[] = {
      {"start", {"start"}, "Servidor arrancado."},
      {"stop", {"stop"}, "Servidor parado."},
      {"restart", {"restart"}, "Servidor reiniciado."},
      {"enable", {"enable", "--now"}, "El servidor arrancara con el sistema, y queda funcionando."},
      {"disable", {"disable"}, "El servidor ya no arrancara con el sistema."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.action);
    // Counting actions before each case lets the loop check that exactly one new systemctl call
    // came from this action, whatever earlier cases added.
    size_t before = sys.systemctl_actions().size();
    CliOutcome r = zelto(m.args({c.action}));
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, c.message + "\n");
    auto calls = sys.systemctl_actions();
    ASSERT_EQ(calls.size(), before + 1);
    Args want = c.systemctl;
    want.push_back("zelto-upnp");  // the server file lies outside /etc/wireguard: no tunnel unit
    want.push_back("zelto-notify");
    EXPECT_EQ(calls.back(), want);
  }
}

TEST_F(Commands, SystemctlFailureIsReportedInItsOwnWords) {
  sys.systemctl_fails("Failed to start zelto-upnp.service: Unit not found.\n");
  CliOutcome r = zelto(m.args({"start"}));
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "No se pudo arrancar el servidor: Failed to start zelto-upnp.service: Unit not found.\n");
}

TEST_F(Commands, WithoutSystemdOrRootNothingIsTouched) {
  ZELTO_REQUIRE_ROOT();  // to play a normal user
  CliOutcome nosd = zelto(m.args({"enable"}), false, 65534);  // systemd is checked before root
  EXPECT_EQ(nosd.code, 3);
  EXPECT_EQ(nosd.err, "Aqui no manda systemd (contenedor, WSL o init distinto).\nArranca el agente a mano:  notify &  y  upnp &\n");
  // As uid 65534 with systemd present, the root check is what refuses, with code 1.
  CliOutcome user = zelto(m.args({"start"}), true, 65534);
  EXPECT_EQ(user.code, 1);
  EXPECT_EQ(user.err, "Hace falta root para start. Prueba con: sudo zelto start\n");
  // Both refusals happen before any systemctl action is run.
  EXPECT_TRUE(sys.systemctl_actions().empty());
}

TEST_F(Commands, LogsGoStraightToTheTerminalWithJournalctlsStatus) {
  sys.journalctl_rc(7);
  // Our output is a pipe here: journalctl writes into it itself, nothing passes through us.
  CliOutcome r = zelto(m.args({"logs", "-n", "10", "-f"}), false);  // neither systemd nor root is needed
  EXPECT_EQ(r.code, 7);
  EXPECT_EQ(r.out, "registro: -n 10 -u zelto-upnp -u zelto-notify -f\n");
  EXPECT_EQ(sys.calls("journalctl").back(), (Args{"-n", "10", "-u", "zelto-upnp", "-u", "zelto-notify", "-f"}));
  CliOutcome plain = zelto(m.args({"logs"}));
  // Without -n, 50 lines are asked for.
  EXPECT_EQ(plain.out, "registro: -n 50 -u zelto-upnp -u zelto-notify\n");

  // With PATH pointing nowhere, journalctl cannot be found, and the command ends with code 3 and
  // its own message.
  CliOutcome none = run_cli({.args = m.args({"logs"}), .env = {{"PATH", "/nonexistent"}}});
  EXPECT_EQ(none.code, 3);
  EXPECT_EQ(none.err, "No hay journalctl en este equipo.\n");
}

TEST_F(Commands, TunnelUnitJoinsWhenTheServerFileIsInEtcWireguard) {
  ZELTO_REQUIRE_ROOT();  // writes a uniquely named file in /etc/wireguard
  // A unique interface name keeps the file in the real /etc/wireguard apart from other runs.
  const std::string iface = unique_name("zc");
  const fs::path conf = fs::path("/etc/wireguard") / (iface + ".conf");
  m.yaml()["wireguard"]["interface"] = iface;
  m.yaml()["wireguard"]["server_conf"] = conf.string();
  m.save_config();
  EXPECT_EQ(cli::_unidades(m.settings()), (Args{"zelto-upnp", "zelto-notify"}));  // no file yet
  fs::create_directories(conf.parent_path());
  { std::ofstream(conf) << "[Interface]\n"; }
  // The destructor removes the file when the test body ends, whether the checks pass or fail.
  struct Cleanup {
    fs::path p;
    ~Cleanup() { std::error_code ec; fs::remove(p, ec); }
  } cleanup{conf};
  // Once the file exists under /etc/wireguard, wg-quick@<interface> is listed ahead of the agent
  // units.
  EXPECT_EQ(cli::_unidades(m.settings()), (Args{"wg-quick@" + iface, "zelto-upnp", "zelto-notify"}));
  CliOutcome r = zelto(m.args({"logs", "-n", "10", "-f"}));
  EXPECT_EQ(sys.calls("journalctl").back(),
            (Args{"-n", "10", "-u", "wg-quick@" + iface, "-u", "zelto-upnp", "-u", "zelto-notify", "-f"}));
  // _nombre_unidad gives the short label: the tunnel unit maps to tunel, zelto-upnp to upnp.
  EXPECT_EQ(cli::_nombre_unidad("wg-quick@" + iface), "tunel");
  EXPECT_EQ(cli::_nombre_unidad("zelto-upnp"), "upnp");

  // A PiVPN machine has no tunnel unit of ours, whatever the file.
  m.yaml()["wireguard"]["backend"] = "pivpn";
  m.save_config();
  EXPECT_EQ(cli::_unidades(m.settings()), (Args{"zelto-upnp", "zelto-notify"}));
}

TEST(UnitStates, TwoRunsForAllUnitsElseOneRunPerUnit) {
  SystemStandIns sys;
  sys.unit("zelto-upnp", true, false);
  sys.unit("zelto-notify", false, true);
  using States = std::vector<std::pair<bool, bool>>;
  EXPECT_EQ(cli::_estados_unidades({"zelto-upnp", "zelto-notify"}), (States{{true, false}, {false, true}}));
  // Two runs in all: one is-active and one is-enabled, each naming both units.
  EXPECT_EQ(sys.calls("systemctl").size(), 2u);
  EXPECT_EQ(cli::_estado_unidad("zelto-upnp"), std::make_pair(true, false));

  // A systemctl whose answer leaves a unit out (an unknown unit's error line goes to stderr).
  StandInTools odd;
  odd.add("systemctl", "if [ \"$2\" = --quiet ]; then [ \"$3\" = b ]; exit $?; fi\necho active");
  // The short answer makes the code fall back to one --quiet question per unit and state, so a is
  // neither active nor enabled and b is both.
  EXPECT_EQ(cli::_estados_unidades({"a", "b"}), (States{{false, false}, {true, true}}));
  // One list run that came back short, then two units times two questions; no is-enabled list run
  // is made.
  EXPECT_EQ(odd.calls("systemctl").size(), 1u + 4u);
}

TEST_F(Commands, InheritedOutputIsNotCaptured) {
  CliOutcome r = run_cli({.body = [] {
    // With inherit_output, the child writes to the harness's pipes directly, so the result's out
    // and err stay empty while CliOutcome catches the text.
    RunOptions o;
    o.inherit_output = true;
    RunResult res = run_process({"sh", "-c", "echo fuera; echo error >&2; exit 4"}, o);
    // Any captured text or a failed start gives 99, so exit code 4 shows all three conditions
    // held.
    return res.out.empty() && res.err.empty() && res.started ? res.code : 99;
  }});
  EXPECT_EQ(r.code, 4);
  EXPECT_EQ(r.out, "fuera\n");
  EXPECT_EQ(r.err, "error\n");
}

}  // namespace
}  // namespace zelto::testing
