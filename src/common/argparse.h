#pragma once
#include <iosfwd>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace zelto {

// A small argparse-like command-line parser: short, long and multi-letter single-dash options
// ("-uc"), flags, typed values, optional values, "--opt=value", -h/--help with defaults,
// subcommands, and usage errors that end with status 2.
//
// Matching: an exact name always wins ("-uc" beside "-u"); "--name=value" and "-uc=value" carry
// their value; a long option may be shortened to any unique prefix; "-tVALUE" gives a
// single-letter option its value and "-yu" combines single-letter flags; "--" ends the options.
// A value that looks like a negative number ("-5") is taken as a value, never as an option.

using ArgValue = std::variant<std::monostate, bool, long long, double, std::string>;

enum class ArgKind { Flag, Integer, Real, Text, Path };

class ParsedArgs {
 public:
  // A value that is not none; a flag counts only when it is set.
  bool has(const std::string& dest) const;
  bool flag(const std::string& dest) const;
  std::optional<long long> integer(const std::string& dest) const;
  std::optional<double> real(const std::string& dest) const;  // an integer default reads as real too
  std::optional<std::string> text(const std::string& dest) const;  // Text and Path values
  std::vector<std::string> list(const std::string& dest) const;   // positional with many values
  const ArgValue& get(const std::string& dest) const;              // none when unknown
  // The chosen subcommand's name; empty when none was given.
  const std::string& subcommand() const { return subcommand_; }

  std::map<std::string, ArgValue> values;
  std::map<std::string, std::vector<std::string>> lists;
  std::string subcommand_;
};

struct ParseResult {
  std::optional<int> exit_status;  // set: the parser already printed help, version or an error
  ParsedArgs args;
};

// The name the running program goes by. The dispatcher sets it to the chosen program's name;
// a parser built with an empty name uses it. Defaults to "zelto-agent".
void set_program_name(std::string name);
const std::string& program_name();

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
    // Integer and Real values outside [min, max] are usage errors. Real values must be
    // finite ("nan", "inf", 1e999) whether or not a range is given.
    Argument& range(double min, double max);
    // Positional: how many values ("1", "?", "*", "+").
    Argument& nargs(std::string how);

   private:
    friend class ArgumentParser;
    enum class Action { Store, Help, Version };
    std::vector<std::string> names_;
    std::string dest_;
    ArgKind kind_ = ArgKind::Text;
    Action action_ = Action::Store;
    std::optional<std::string> help_;
    ArgValue default_;
    bool optional_value_ = false;
    ArgValue when_missing_;
    std::string metavar_;
    std::vector<std::string> choices_;
    bool required_ = false;
    std::optional<std::pair<double, double>> range_;
    bool positional_ = false;
    std::string nargs_ = "1";
  };

  // An empty `prog` takes program_name() at construction.
  explicit ArgumentParser(std::string prog = {}, std::string description = {});
  ArgumentParser(const ArgumentParser&) = delete;
  ArgumentParser& operator=(const ArgumentParser&) = delete;

  // names: "-u", "--upnp-conf", "-uc"... The first long name (or the first name) gives the
  // destination: "--key-file" -> "key_file". A name without a dash is a positional.
  Argument& add_argument(std::vector<std::string> names, ArgKind kind = ArgKind::Text);
  Argument& add_flag(std::vector<std::string> names);  // default false
  // --version prints `version` on the output stream and ends with 0; `help` is its help line.
  Argument& add_version(std::string version, std::optional<std::string> help = std::nullopt);
  // The first non-option argument names the subcommand; everything after it is the
  // subcommand's. A subcommand without help is accepted but gets no line in the help.
  ArgumentParser& add_subcommand(const std::string& name, std::optional<std::string> help = std::nullopt);
  void set_epilog(std::string text) { epilog_ = std::move(text); }

  // Prints help/version to `out`, errors to `err`.
  ParseResult parse(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) const;
  ParseResult parse(const std::vector<std::string>& args) const;  // standard output and error

  std::string usage() const;      // "usage: prog [-h] ...", with a final line end
  std::string help_text() const;  // usage, description, arguments, epilog
  const std::string& prog() const { return prog_; }

 private:
  struct Match {
    const Argument* arg = nullptr;
    std::string name;                     // the name as matched
    std::optional<std::string> explicit_;  // "=value" or the rest of "-tVALUE"
    std::string combined_rest;            // "-yu": what follows a single-letter flag
  };
  std::optional<Match> match_option(const std::string& token, std::string& error) const;
  std::optional<std::string> convert(const Argument& a, const std::string& raw, ArgValue& out) const;
  int fail(std::ostream& err, const std::string& message) const;
  static std::string metavar_of(const Argument& a);
  static bool looks_like_negative_number(const std::string& s);
  bool is_option_token(const std::string& s) const;
  const ArgumentParser* find_subcommand(const std::string& name) const;

  std::string prog_;
  std::string description_;
  std::string epilog_;
  std::vector<std::unique_ptr<Argument>> args_;
  std::vector<std::pair<std::string, std::unique_ptr<ArgumentParser>>> subcommands_;
  std::map<std::string, std::optional<std::string>> subcommand_help_;
};

}  // namespace zelto
