/*
 * Exercises the command-line parser: declaring options, flags, positionals and subcommands,
 * turning a word list into named values, and the messages, exit statuses and help text it
 * produces. Each test builds an ArgumentParser and runs parse with two string streams in place of
 * standard output and error, then inspects the ParseResult. Its exit_status stays empty when the
 * program should go on, and its args hold one value per destination name. Errors write the usage,
 * then "prog: error: " and the message, to the error stream with status 2; help and version write
 * to the output stream with status 0.
 */
#include "common/argparse.h"

#include <gtest/gtest.h>

#include <sstream>

namespace zelto {
namespace {

using None = std::monostate;

// Options shaped like the agent's programs: multi-letter single-dash names beside one-letter
// ones, an optional value, typed values with defaults.
void declare(ArgumentParser& p) {
  // A single-dash name may have several letters; "-uc" must still parse as itself beside the
  // one-letter flag "-u", as the accepted cases check.
  p.add_argument({"-uc", "--upnp_conf"}, ArgKind::Path).help("YAML con los puertos.");
  p.add_flag({"-u"}).help("Compatibilidad.");
  p.add_flag({"--once"}).help("Una vez.");
  p.add_argument({"--interval"}, ArgKind::Real).default_value(120.0).help("Segundos entre renovaciones.");
  // The default is a long long literal because Integer values compare as long long inside
  // ArgValue; a plain int would not equal the stored 50LL.
  p.add_argument({"-n", "--lines"}, ArgKind::Integer).default_value(50LL).help("Cuantas lineas.");
  p.add_flag({"-d", "--DDNS"}).help("Update.");
  // optional_value lets "-dc" stand alone, in which case the value stays None, or take the next
  // word when that word is not an option.
  p.add_argument({"-dc", "--DDNS_conf"}, ArgKind::Path).optional_value().help("DDNS configuration file.");
  p.add_flag({"-y", "--yes"});
  // With no kind given the value is kept as text. The destination of "--password-stdin" is read
  // back as "password_stdin", so dashes in a long name become underscores.
  p.add_argument({"-p", "--password"});
  p.add_flag({"--password-stdin"});
  p.add_argument({"--mode"}).choices({"a", "b"});
  p.add_version("3.0.2", "Version del paquete.");
}

struct Outcome {
  ParseResult result;
  std::string out, err;
};

// parse runs in the aggregate initialiser before the streams are read, so out and err already hold
// everything it printed.
Outcome run(const ArgumentParser& p, const std::vector<std::string>& args) {
  std::ostringstream out, err;
  Outcome r{p.parse(args, out, err), {}, {}};
  r.out = out.str();
  r.err = err.str();
  return r;
}

struct Accepted {
  std::vector<std::string> args;
  // Destinations come from the long name without its dashes ("upnp_conf", "DDNS_conf", keeping
  // case), or from the short name when there is no long one ("u").
  std::vector<std::pair<std::string, ArgValue>> expected;
};

TEST(ArgParse, AcceptedCommandLines) {
  ArgumentParser p("prog");
  declare(p);
  const std::vector<Accepted> cases = {
      {{}, {{"upnp_conf", None{}}, {"u", false}, {"interval", 120.0}, {"lines", 50LL}, {"DDNS_conf", None{}}}},
      // The exact multi-letter name wins over the one-letter flag it starts with.
      {{"-uc", "/x"}, {{"upnp_conf", std::string("/x")}, {"u", false}}},
      {{"-u", "-uc", "/x", "--once"}, {{"u", true}, {"upnp_conf", std::string("/x")}, {"once", true}}},
      {{"--upnp_conf=/y"}, {{"upnp_conf", std::string("/y")}}},
      {{"-uc=/z"}, {{"upnp_conf", std::string("/z")}}},
      {{"--interval", "2.5"}, {{"interval", 2.5}}},
      {{"--interval=30"}, {{"interval", 30.0}}},
      {{"--inter", "7"}, {{"interval", 7.0}}},  // unique prefix of a long name
      {{"-n", "10"}, {{"lines", 10LL}}},
      {{"-n10"}, {{"lines", 10LL}}},
      {{"-n", "-5"}, {{"lines", -5LL}}},  // a negative number is a value, not an option
      {{"-n", "1", "--lines", "2"}, {{"lines", 2LL}}},  // the last one wins
      // An optional value: absent, followed by an option, or given.
      {{"-d", "-dc"}, {{"DDNS", true}, {"DDNS_conf", None{}}}},
      {{"-dc", "-d"}, {{"DDNS", true}, {"DDNS_conf", None{}}}},
      {{"-dc", "x.yaml", "-d"}, {{"DDNS", true}, {"DDNS_conf", std::string("x.yaml")}}},
      {{"--DDNS_conf=c.yaml"}, {{"DDNS_conf", std::string("c.yaml")}}},
      {{"-yu"}, {{"yes", true}, {"u", true}}},  // combined one-letter flags
      {{"-yn3"}, {{"yes", true}, {"lines", 3LL}}},
      {{"-psecret"}, {{"password", std::string("secret")}}},
      {{"-p", "-a b"}, {{"password", std::string("-a b")}}},  // a value with blanks is never an option
      {{"--password="}, {{"password", std::string("")}}},
      {{"--password", "x", "--password-stdin"}, {{"password", std::string("x")}, {"password_stdin", true}}},
      {{"--mode", "b"}, {{"mode", std::string("b")}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Outcome r = run(p, c.args);
    // An exit_status with a value means parse wants the program to stop; every accepted line must
    // leave it empty and write nothing to err.
    ASSERT_FALSE(r.result.exit_status) << r.err;
    EXPECT_EQ(r.err, "");
    // Only the listed destinations are compared; any other values in a case are left unchecked.
    for (const auto& [dest, value] : c.expected) EXPECT_EQ(r.result.args.get(dest), value) << dest;
  }
}

TEST(ArgParse, ErrorsPrintUsageAndEndWithStatus2) {
  ArgumentParser p("prog");
  declare(p);
  // "-ux" fails while "-yu" passes: in a combined group, a flag followed by a letter that is not a
  // flag turns the rest into an explicit argument. An unknown option takes the next word with it,
  // so in the third case "--secret" loses "=x", "-k" swallows "v", and "stray" is listed because
  // it follows that value. "-p -x" fails because "-x" looks like an option, while "-a b" in the
  // accepted cases holds a blank and is a value.
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"--bogus"}, "unrecognized arguments: --bogus"},
      // Values after an unknown option may be secrets meant for another program: never echoed.
      {{"-e", "a@b"}, "unrecognized arguments: -e"},
      {{"--secret=x", "-k", "v", "stray"}, "unrecognized arguments: --secret -k stray"},
      {{"stray"}, "unrecognized arguments: stray"},
      {{"-n", "x"}, "argument -n/--lines: invalid int value: 'x'"},
      {{"-n", "1.5"}, "argument -n/--lines: invalid int value: '1.5'"},
      {{"--interval", "abc"}, "argument --interval: invalid float value: 'abc'"},
      {{"-uc"}, "argument -uc/--upnp_conf: expected one argument"},
      {{"-uc", "--once"}, "argument -uc/--upnp_conf: expected one argument"},
      {{"-p", "-x"}, "argument -p/--password: expected one argument"},
      {{"--once=1"}, "argument --once: ignored explicit argument '1'"},
      {{"-ux"}, "argument -u: ignored explicit argument 'x'"},
      {{"--pass", "x"}, "ambiguous option: --pass could match --password, --password-stdin"},
      {{"--mode", "z"}, "argument --mode: invalid choice: 'z' (choose from 'a', 'b')"},
  };
  // The expected error is the exact usage text, then the program name, "error:", the message and
  // one newline, with nothing on out.
  for (const auto& [args, message] : cases) {
    SCOPED_TRACE(::testing::PrintToString(args));
    Outcome r = run(p, args);
    EXPECT_EQ(r.result.exit_status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, p.usage() + "prog: error: " + message + "\n");
  }
}

// Declared ranges bound numbers; a real number must be finite whether or not it has a range.
TEST(ArgParse, NumericRangesAndFiniteReals) {
  ArgumentParser p("prog");
  // Ranges are inclusive: 0.1 and 604800 for the interval and 1 and 65535 for the port are
  // accepted in the checks below.
  p.add_argument({"--interval"}, ArgKind::Real).default_value(120.0).range(0.1, 604800);
  p.add_argument({"--port"}, ArgKind::Integer).default_value(51820LL).range(1, 65535);
  p.add_argument({"--ratio"}, ArgKind::Real);
  // Range messages repeat the word as it was typed ("1e308", "-5"). A word that overflows its
  // type, like "1e999" or a 20-digit port, is an invalid value rather than out of range, and nan
  // or inf is refused even where no range was declared.
  const std::vector<std::pair<std::vector<std::string>, std::string>> bad = {
      {{"--interval", "0"}, "argument --interval: 0 is out of range (0.1 to 604800)"},
      {{"--interval", "-5"}, "argument --interval: -5 is out of range (0.1 to 604800)"},
      {{"--interval", "1e308"}, "argument --interval: 1e308 is out of range (0.1 to 604800)"},
      {{"--interval", "nan"}, "argument --interval: invalid float value: 'nan'"},
      {{"--interval", "inf"}, "argument --interval: invalid float value: 'inf'"},
      {{"--interval", "1e999"}, "argument --interval: invalid float value: '1e999'"},
      {{"--ratio=-inf"}, "argument --ratio: invalid float value: '-inf'"},
      {{"--ratio", "NaN"}, "argument --ratio: invalid float value: 'NaN'"},
      {{"--port", "0"}, "argument --port: 0 is out of range (1 to 65535)"},
      {{"--port", "65536"}, "argument --port: 65536 is out of range (1 to 65535)"},
      {{"--port", "-1"}, "argument --port: -1 is out of range (1 to 65535)"},
      {{"--port", "99999999999999999999"}, "argument --port: invalid int value: '99999999999999999999'"},
  };
  for (const auto& [args, message] : bad) {
    SCOPED_TRACE(::testing::PrintToString(args));
    Outcome r = run(p, args);
    EXPECT_EQ(r.result.exit_status, 2);
    EXPECT_EQ(r.err, p.usage() + "prog: error: " + message + "\n");
  }
  Outcome ok = run(p, {"--interval", "0.1", "--port", "65535", "--ratio=-1e300"});
  EXPECT_FALSE(ok.result.exit_status);
  EXPECT_EQ(ok.result.args.real("interval"), 0.1);
  EXPECT_EQ(ok.result.args.integer("port"), 65535);
  EXPECT_EQ(ok.result.args.real("ratio"), -1e300);
  // The second run checks both upper-bound and lower-bound edges together, comparing exit_status
  // directly with nullopt.
  EXPECT_EQ(run(p, {"--interval=604800", "--port=1"}).result.exit_status, std::nullopt);
}

TEST(ArgParse, HelpAndVersionEndWithStatus0WhereverTheyStand) {
  ArgumentParser p("prog", "Describe el programa.");
  declare(p);
  // "-h" is acted on wherever it stands: in the second list it follows "--once" and comes before
  // "--bogus", yet help wins and the unknown option is never reported.
  for (const auto& args : std::vector<std::vector<std::string>>{{"-h"}, {"--once", "--help", "--bogus"}}) {
    Outcome r = run(p, args);
    EXPECT_EQ(r.result.exit_status, 0);
    EXPECT_EQ(r.out, p.help_text());
    EXPECT_EQ(r.err, "");
  }
  // The version text given to add_version is printed alone on one line, also after other options.
  for (const auto& args : std::vector<std::vector<std::string>>{{"--version"}, {"--once", "--version"}}) {
    Outcome r = run(p, args);
    EXPECT_EQ(r.result.exit_status, 0);
    EXPECT_EQ(r.out, "3.0.2\n");
  }
}

TEST(ArgParse, HelpShowsEachOptionWithItsDefault) {
  ArgumentParser p("upnp", "Abre los puertos necesarios en el router mediante UPnP.");
  p.add_argument({"-uc", "--upnp_conf"}, ArgKind::Path).help("YAML con los puertos (por defecto el de config.yaml).");
  p.add_flag({"-u"}).help("Compatibilidad con la llamada antigua 'upnp -u -uc'.");
  p.add_argument({"--interval"}, ArgKind::Real).default_value(120.0).help("Segundos entre renovaciones.");
  p.add_argument({"-dc"}, ArgKind::Path).optional_value().help("Fichero.");
  p.add_flag({"--no-verify-ssl"});
  p.add_version("3.0.2", "Version del paquete.");
  // The parser adds "-h, --help" itself. The usage wraps with later lines aligned under the first
  // option. Help text starts in a fixed column unless the option's own text reaches it, as "-uc
  // UPNP_CONF, --upnp_conf UPNP_CONF" does; then the help goes on the next line. Defaults are
  // shown as None, False or "120" for 120.0, and go on their own line when they would run past the
  // width. The flag and the version option show no default.
  EXPECT_EQ(p.help_text(),
            "usage: upnp [-h] [-uc UPNP_CONF] [-u] [--interval INTERVAL] [-dc [DC]]\n"
            "            [--no-verify-ssl] [--version]\n"
            "\n"
            "Abre los puertos necesarios en el router mediante UPnP.\n"
            "\n"
            "options:\n"
            "  -h, --help            show this help message and exit\n"
            "  -uc UPNP_CONF, --upnp_conf UPNP_CONF\n"
            "                        YAML con los puertos (por defecto el de config.yaml).\n"
            "                        (default: None)\n"
            "  -u                    Compatibilidad con la llamada antigua 'upnp -u -uc'.\n"
            "                        (default: False)\n"
            "  --interval INTERVAL   Segundos entre renovaciones. (default: 120)\n"
            "  -dc [DC]              Fichero. (default: None)\n"
            "  --no-verify-ssl\n"
            "  --version             Version del paquete.\n");
}

TEST(ArgParse, SubcommandsTakeTheRestOfTheLine) {
  ArgumentParser p("zelto");
  p.add_argument({"--config"}, ArgKind::Path);
  // add_subcommand returns the subcommand's own parser by reference, so options declared on logs
  // belong to it alone.
  auto& logs = p.add_subcommand("logs", "El registro del agente.");
  logs.add_flag({"-f", "--follow"});
  logs.add_argument({"-n", "--lines"}, ArgKind::Integer).default_value(50LL);
  p.add_subcommand("desinstalar");

  Outcome none = run(p, {});
  ASSERT_FALSE(none.result.exit_status);
  // When no subcommand word is given, subcommand() is empty and parsing still succeeds.
  EXPECT_EQ(none.result.args.subcommand(), "");

  Outcome plain = run(p, {"logs"});
  ASSERT_FALSE(plain.result.exit_status);
  EXPECT_EQ(plain.result.args.subcommand(), "logs");
  EXPECT_EQ(plain.result.args.integer("lines"), 50);
  EXPECT_FALSE(plain.result.args.flag("follow"));

  // Parent options come before the subcommand word, and the words after it go to the subcommand;
  // both sets of values land in one args, so "config" and "lines" are read from the same result.
  Outcome full = run(p, {"--config", "/c", "logs", "-n", "5", "-f"});
  ASSERT_FALSE(full.result.exit_status);
  EXPECT_EQ(full.result.args.text("config"), "/c");
  EXPECT_EQ(full.result.args.integer("lines"), 5);
  EXPECT_TRUE(full.result.args.flag("follow"));

  Outcome bad = run(p, {"nope"});
  EXPECT_EQ(bad.result.exit_status, 2);
  EXPECT_EQ(bad.err, p.usage() +
                         "zelto: error: argument {logs,desinstalar}: invalid choice: 'nope' (choose from 'logs', "
                         "'desinstalar')\n");

  // Options of the parent are not the subcommand's: the error names the subcommand.
  Outcome misplaced = run(p, {"logs", "--config", "x"});
  EXPECT_EQ(misplaced.result.exit_status, 2);
  // Once the subcommand has taken the rest of the line, a parent option there is unknown to it,
  // and the error uses the subcommand's usage and "zelto logs" as the program name.
  EXPECT_EQ(misplaced.err, "usage: zelto logs [-h] [-f] [-n LINES]\nzelto logs: error: unrecognized arguments: --config\n");

  Outcome sub_help = run(p, {"logs", "-h"});
  EXPECT_EQ(sub_help.result.exit_status, 0);
  EXPECT_EQ(sub_help.out.rfind("usage: zelto logs [-h] [-f] [-n LINES]\n", 0), 0u);

  // A subcommand without help is accepted and named among the choices, but has no line.
  const std::string help = p.help_text();
  EXPECT_NE(help.find("{logs,desinstalar}"), std::string::npos);
  EXPECT_NE(help.find("    logs              El registro del agente.\n"), std::string::npos);
  EXPECT_EQ(help.find("    desinstalar"), std::string::npos);
  EXPECT_FALSE(run(p, {"desinstalar"}).result.exit_status);
}

TEST(ArgParse, PositionalsAndRequiredOptions) {
  ArgumentParser p("prog");
  // A name without a leading dash is a positional, and it is required. nargs("*") takes zero or
  // more of the remaining words.
  p.add_argument({"name"});
  p.add_argument({"extra"}).nargs("*");
  p.add_argument({"--must"}).required();

  Outcome one = run(p, {"a", "--must", "m"});
  ASSERT_FALSE(one.result.exit_status) << one.err;
  EXPECT_EQ(one.result.args.text("name"), "a");
  EXPECT_TRUE(one.result.args.list("extra").empty());

  Outcome many = run(p, {"--must", "m", "a", "b", "c"});
  ASSERT_FALSE(many.result.exit_status) << many.err;
  EXPECT_EQ(many.result.args.list("extra"), (std::vector<std::string>{"b", "c"}));

  // "--" ends option parsing, so "-x" and "--must" after it are plain positional words.
  Outcome dashed = run(p, {"--must", "m", "--", "-x", "--must"});
  ASSERT_FALSE(dashed.result.exit_status) << dashed.err;
  EXPECT_EQ(dashed.result.args.text("name"), "-x");
  EXPECT_EQ(dashed.result.args.list("extra"), (std::vector<std::string>{"--must"}));

  Outcome missing = run(p, {});
  EXPECT_EQ(missing.result.exit_status, 2);
  // The missing ones are listed as "name, --must"; the usage shows a required option without
  // brackets, before the positionals.
  EXPECT_NE(missing.err.find("prog: error: the following arguments are required: name, --must\n"), std::string::npos);
  EXPECT_EQ(missing.err.rfind("usage: prog [-h] --must MUST name [extra ...]\n", 0), 0u);
}

TEST(ArgParse, ParserWithoutNameTakesTheProgramName) {
  // The program name is shared process-wide, so the test saves it and puts it back for the other
  // tests.
  const std::string before = program_name();
  set_program_name("notify");
  ArgumentParser p;
  EXPECT_EQ(p.prog(), "notify");
  EXPECT_EQ(p.usage(), "usage: notify [-h]\n");
  set_program_name(before);
}

TEST(ParsedArgs, AccessorsReadOnlyTheirOwnKind) {
  // values is filled directly, bypassing parse, to check each accessor against every kind of
  // stored value.
  ParsedArgs a;
  a.values = {{"none", None{}}, {"off", false}, {"on", true}, {"n", 7LL}, {"x", 2.5}, {"s", std::string("t")}};
  // has() is false for None, for false and for an unknown name, and true for any other value.
  EXPECT_FALSE(a.has("none"));
  EXPECT_FALSE(a.has("off"));
  EXPECT_FALSE(a.has("unknown"));
  EXPECT_TRUE(a.has("on") && a.has("n") && a.has("s"));
  EXPECT_EQ(a.integer("n"), 7);
  // real() also reads an Integer value, converting 7 to 7.0; every other accessor given the wrong
  // kind returns an empty result.
  EXPECT_EQ(a.real("n"), 7.0);
  EXPECT_EQ(a.real("x"), 2.5);
  EXPECT_EQ(a.text("s"), "t");
  EXPECT_FALSE(a.text("n"));
  EXPECT_FALSE(a.integer("s"));
  EXPECT_FALSE(a.flag("s"));
}

}  // namespace
}  // namespace zelto
