#pragma once
#include <iosfwd>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace zelto {

// A small argparse-like command-line parser: short, long and multi-letter single-dash options
// ("-uc"), flags, typed values, optional values, "--opt=value", -h/--help with defaults,
// subcommands, and usage errors that end with status 2.

using ArgValue = std::variant<std::monostate, bool, long long, double, std::string>;

enum class ArgKind { Flag, Integer, Real, Text, Path };

class ParsedArgs {
 public:
  bool has(const std::string& dest) const;  // present and not none
  bool flag(const std::string& dest) const;
  std::optional<long long> integer(const std::string& dest) const;
  std::optional<double> real(const std::string& dest) const;
  std::optional<std::string> text(const std::string& dest) const;  // Text and Path values
  std::vector<std::string> list(const std::string& dest) const;   // positional with many values
  const std::string& subcommand() const { return subcommand_; }

  std::map<std::string, ArgValue> values;
  std::map<std::string, std::vector<std::string>> lists;
  std::string subcommand_;
};

struct ParseResult {
  std::optional<int> exit_status;  // set: the parser already printed help, version or an error
  ParsedArgs args;
};

class ArgumentParser {
 public:
  class Argument {
   public:
    Argument& help(std::string text);
    Argument& default_value(ArgValue value);
    // The option may stand without a value; it then takes `when_missing` (none by default).
    Argument& optional_value(ArgValue when_missing = std::monostate{});
    Argument& metavar(std::string name);
    Argument& choices(std::vector<std::string> allowed);
    Argument& required();
    // Positional: how many values ("1", "?", "*", "+").
    Argument& nargs(std::string how);

   private:
    friend class ArgumentParser;
    std::vector<std::string> names_;
    std::string dest_;
    ArgKind kind_ = ArgKind::Text;
    std::string help_;
    ArgValue default_;
    bool optional_value_ = false;
    ArgValue when_missing_;
    std::string metavar_;
    std::vector<std::string> choices_;
    bool required_ = false;
    bool positional_ = false;
    std::string nargs_ = "1";
  };

  explicit ArgumentParser(std::string prog, std::string description = {});

  // names: "-u", "--upnp-conf", "-uc"... The first long name (or the first name) gives the
  // destination: "--key-file" -> "key_file". A name without a dash is a positional.
  Argument& add_argument(std::vector<std::string> names, ArgKind kind = ArgKind::Text);
  Argument& add_flag(std::vector<std::string> names);
  void add_version(std::string version);  // --version prints it and ends with 0
  ArgumentParser& add_subcommand(const std::string& name, std::string help = {});
  void set_epilog(std::string text) { epilog_ = std::move(text); }

  // Prints help/version to `out`, errors to `err`.
  ParseResult parse(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) const;
  ParseResult parse(const std::vector<std::string>& args) const;

  std::string usage() const;
  std::string help_text() const;
  const std::string& prog() const { return prog_; }

 private:
  const Argument* find_option(const std::string& name) const;
  std::optional<std::string> convert(const Argument& a, const std::string& raw, ArgValue& out) const;
  int fail(std::ostream& err, const std::string& message) const;

  std::string prog_;
  std::string description_;
  std::string epilog_;
  std::optional<std::string> version_;
  std::vector<std::unique_ptr<Argument>> args_;
  std::vector<std::pair<std::string, std::unique_ptr<ArgumentParser>>> subcommands_;
  std::map<std::string, std::string> subcommand_help_;
};

}  // namespace zelto
