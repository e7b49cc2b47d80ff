// The dispatcher and every program's option handling, through the built executable.
#include <gtest/gtest.h>

#include <cstring>

#include "cli/cli.h"
#include "common/argparse.h"
#include "common/process.h"
#include "core/zelto_agent.h"
#include "link/main.h"
#include "setup/setup_cli.h"
#include "support/bed.h"

namespace zelto {
namespace {

// The exact usage line the dispatcher prints on its error stream when the first argument names no
// program.
const std::string kUsage = "uso: zelto-agent {notify|upnp|zelto|zelto-setup} [argumentos]\n";

// Runs the built agent with args placed after its own path; the 20 s limit turns a hang into a
// failed test.
RunResult agent(std::vector<std::string> args) {
  args.insert(args.begin(), ZELTO_AGENT_EXE);
  RunOptions options;
  options.timeout = std::chrono::seconds(20);
  return run_process(args, options);
}

// Returns the text up to the first newline, or all of it when there is none.
std::string first_line(const std::string& s) { return s.substr(0, s.find('\n')); }

TEST(Dispatcher, RejectsMissingOrUnknownProgramNames) {
  // Program names match exactly and case-sensitively, and help flags are not accepted before a
  // name. Each case ends with status 2, only the usage on the error stream, and no output.
  for (const auto& args : std::vector<std::vector<std::string>>{{}, {"Notify"}, {"--help"}, {"-h"}, {"zelt"}, {"DDNS"}}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    RunResult r = agent(args);
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.err, kUsage);
    EXPECT_EQ(r.out, "");
  }
}

TEST(Dispatcher, EveryProgramPrintsTheVersion) {
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"notify", "--version"}, {"upnp", "--version"}, {"zelto-setup", "--version"}, {"zelto", "--version"},
           {"zelto", "setup", "--version"}}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    RunResult r = agent(args);
    EXPECT_EQ(r.code, 0) << r.err;
    // Every program, including zelto setup, prints the same version line on standard output.
    EXPECT_EQ(r.out, "3.0.2\n");
  }
}

TEST(Dispatcher, HelpOfEachProgramShowsItsOptionsUnderItsOwnName) {
  struct Case {
    std::vector<std::string> args;
    std::string prog;
    std::vector<std::string> fragments;
  };
  // Each case gives a help invocation, the name its usage line must show, and fragments that must
  // appear verbatim, spacing included. zelto setup shows zelto-setup as its name, because it hands
  // over to that program.
  const std::vector<Case> cases = {
      {{"notify", "-h"},
       "notify",
       {"Conecta este servidor VPN con Zelto (estado y ordenes).",
        "  -t TOKEN, --token TOKEN\n                        Token del dispositivo (Zelto.token). (default: None)\n",
        "  --no-verify-ssl       No verificar el certificado TLS (solo pruebas).\n                        (default: False)\n",
        "  --version             Version del paquete.\n"}},
      {{"zelto-setup", "--help"},
       "zelto-setup",
       {"Vincula este equipo como servidor Zelto de tu cuenta.",
        "  --port PORT           Puerto UDP del servidor WireGuard. (default: 51820)\n", "  --yes, -y ",
        "  --no-verify-ssl\n  --version\n"}},
      {{"zelto", "setup", "-h"}, "zelto-setup", {"--password-stdin"}},
      {{"zelto", "-h"},
       "zelto",
       {"El servidor Zelto de este equipo, desde la linea de comandos.",
        "{setup,start,stop,restart,enable,disable,status,desinstalar,unlink,logs}",
        "  --config CONFIG       Ruta de config.yaml. (default: None)\n"}},
      {{"zelto", "logs", "-h"}, "zelto logs", {"  -n LINES, --lines LINES\n                        Cuantas lineas. (default: 50)\n"}},
      {{"zelto", "unlink", "-h"}, "zelto unlink", {"  -y, --yes             No pedir confirmacion."}},
      {{"zelto", "status", "-h"}, "zelto status", {"--quick"}},
      {{"upnp", "-h"}, "upnp", {"Abre los puertos necesarios en el router mediante UPnP."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    RunResult r = agent(c.args);
    EXPECT_EQ(r.code, 0) << r.err;
    // rfind(x, 0) == 0 tests that the help text starts with x.
    EXPECT_EQ(r.out.rfind("usage: " + c.prog + " [-h]", 0), 0u) << r.out;
    for (const auto& f : c.fragments) EXPECT_NE(r.out.find(f), std::string::npos) << f << "\n---\n" << r.out;
  }
}

TEST(Dispatcher, ZeltoWithoutAnActionPrintsItsHelp) {
  // zelto with no action, and zelto with setup placed after --config, both print zelto's help with
  // status 0. desinstalar is a valid choice but is left out of the listed actions.
  for (const auto& args : std::vector<std::vector<std::string>>{{"zelto"}, {"zelto", "--config", "/x", "setup"}}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    RunResult r = agent(args);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out.rfind("usage: zelto [-h]", 0), 0u);
    EXPECT_NE(r.out.find("    unlink              Desvincular este equipo y dejarlo limpio.\n"), std::string::npos);
    EXPECT_EQ(r.out.find("    desinstalar"), std::string::npos);
  }
}

TEST(Dispatcher, OptionErrorsPrintTheUsageAndEndWithStatus2) {
  struct Case {
    std::vector<std::string> args;
    std::string prog;
    std::string message;
  };
  // Each option error prints the usage, then "<prog>: error: <message>" on the error stream, with
  // nothing on standard output and status 2. The upnp row checks only the prefix.
  const std::vector<Case> cases = {
      {{"notify", "--bogus"}, "notify", "unrecognized arguments: --bogus"},
      {{"notify", "-t"}, "notify", "argument -t/--token: expected one argument"},
      {{"zelto-setup", "-e", "a@b", "--port", "x"}, "zelto-setup", "argument --port: invalid int value: 'x'"},
      {{"zelto", "setup", "--bogus"}, "zelto-setup", "unrecognized arguments: --bogus"},
      // Only a first "setup" hands over to the setup program; elsewhere -e is this parser's error.
      {{"zelto", "--config", "/x", "setup", "-e", "a@b", "-p", "hunter2"}, "zelto setup", "unrecognized arguments: -e -p\n"},
      {{"zelto", "logs", "-n", "many"}, "zelto logs", "argument -n/--lines: invalid int value: 'many'"},
      {{"zelto", "Status"}, "zelto", "argument {setup,start,stop,restart,enable,disable,status,desinstalar,unlink,logs}: invalid choice: 'Status'"},
      {{"zelto", "status", "--quick=1"}, "zelto status", "argument --quick: ignored explicit argument '1'"},
      {{"upnp", "--bogus"}, "upnp", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    RunResult r = agent(c.args);
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(first_line(r.err).rfind("usage: " + c.prog + " [-h]", 0), 0u) << r.err;
    EXPECT_NE(r.err.find(c.prog + ": error: " + c.message), std::string::npos) << r.err;
    // No error text may repeat the value given after -p.
    EXPECT_EQ(r.err.find("hunter2"), std::string::npos);
  }
}

TEST(Dispatcher, SetupWithoutEmailEndsWithStatus2) {
  // Without -e/--email, both ways into setup stop with status 2 and a one-line hint.
  for (const auto& args : std::vector<std::vector<std::string>>{{"zelto-setup"}, {"zelto", "setup", "--yes"}}) {
    RunResult r = agent(args);
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.err, "Falta -e/--email. Ayuda: zelto-setup -h\n");
  }
}

// What is not built yet says so and fails; it never reports success.
TEST(Dispatcher, InvalidConfigurationEndsWithStatus1AndTheReadersMessage) {
  testing::TempDir dir;
  // A config with a syntax error makes notify and zelto-setup end with status 1 and the YAML
  // reader's message.
  const std::string config = dir.write("config.yaml", "backend: [unclosed\n").string();
  for (const auto& args : std::vector<std::vector<std::string>>{{"notify", "--config", config},
                                                                {"zelto-setup", "-e", "a@b", "--config", config}}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    RunResult r = agent(args);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err.find("todavia"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("yaml-cpp"), std::string::npos) << r.err;
  }
}

TEST(ProgramOverrides, BackendOptionsBecomeConfigurationOverrides) {
  // Parses notify's options in memory, with no process started; an empty exit_status means parsing
  // went through.
  ArgumentParser notify("notify");
  declare_notify_options(notify);
  std::ostringstream out, err;

  ParseResult none = notify.parse({"-t", "T"}, out, err);
  ASSERT_FALSE(none.exit_status);
  YAML::Node empty = notify_overrides(none.args);
  EXPECT_FALSE(empty["backend"]);  // no section: the file's backend section stays whole
  EXPECT_FALSE(empty["key_file"]);

  // The given options become key_file and backend.url, and --no-verify-ssl becomes
  // backend.verify_ssl false.
  ParseResult all = notify.parse({"--key-file", "/k", "--backend-url", "http://127.0.0.1:5000", "--no-verify-ssl"}, out, err);
  ASSERT_FALSE(all.exit_status);
  YAML::Node o = notify_overrides(all.args);
  EXPECT_EQ(o["key_file"].as<std::string>(), "/k");
  EXPECT_EQ(o["backend"]["url"].as<std::string>(), "http://127.0.0.1:5000");
  EXPECT_FALSE(o["backend"]["verify_ssl"].as<bool>());

  ArgumentParser setup("zelto-setup");
  declare_setup_options(setup);
  ParseResult only_ssl = setup.parse({"-e", "a@b", "--no-verify-ssl"}, out, err);
  ASSERT_FALSE(only_ssl.exit_status);
  // Setup overrides carry only the options that were given, while --port keeps its default of
  // 51820.
  YAML::Node s = setup_overrides(only_ssl.args);
  EXPECT_FALSE(s["backend"]["url"]);
  EXPECT_FALSE(s["backend"]["verify_ssl"].as<bool>());
  EXPECT_EQ(only_ssl.args.integer("port"), 51820);
}

TEST(BecomeProgram, ShiftsTheArgumentBlockSoTheProgramGoesByItsName) {
  const std::string before = program_name();
  // The path is 20 characters, so notify begins at offset 21 and --version at 28. sizeof block is
  // 38, counting the final NUL.
  static char block[] = "/usr/bin/zelto-agent\0notify\0--version";  // as the kernel lays argv out
  char* argv[] = {block, block + 21, block + 28, nullptr};
  int argc = 3;
  // After the call argv[0] is notify, moved to the start of the block, and argc has dropped by
  // one.
  become_program(argc, argv);
  EXPECT_EQ(argc, 2);
  EXPECT_STREQ(argv[0], "notify");
  EXPECT_STREQ(argv[1], "--version");
  EXPECT_EQ(argv[2], nullptr);
  EXPECT_EQ(argv[0], block);
  // The 16 kept bytes "notify\0--version" sit at the start, and the other 22 bytes are zeroed.
  const std::string expected = std::string("notify\0--version", 16) + std::string(sizeof block - 16, '\0');
  EXPECT_EQ(std::string(block, sizeof block), expected);
  EXPECT_EQ(program_name(), "notify");

  // Strings that do not lie back to back are left where they are; only the vector shifts.
  static char a0[] = "zelto-agent", a1[] = "zelto", a2[] = "status";
  char* loose[] = {a0, a1, a2, nullptr};
  argc = 3;
  // Strings that are not laid out back to back are not moved. The vector still shifts down by one,
  // and the program name follows the new first entry.
  become_program(argc, loose);
  EXPECT_EQ(argc, 2);
  EXPECT_EQ(loose[0], a1);
  EXPECT_EQ(loose[1], a2);
  EXPECT_EQ(loose[2], nullptr);
  EXPECT_STREQ(a0, "zelto-agent");
  EXPECT_EQ(program_name(), "zelto");
  // Restores the program name this test started with, for later tests.
  set_program_name(before);
}

}  // namespace
}  // namespace zelto
