/*
 * A command-line parser in the style of Python's argparse. Arguments are declared on an
 * ArgumentParser; each declaration returns an Argument whose setters chain. `parse` seeds the
 * defaults, then walks the tokens. Option tokens are matched by exact name, name=value, a unique
 * long prefix or bundled short letters, and their values are converted and checked. The first
 * loose token goes to a subcommand parser when any exist. Remaining loose tokens are assigned to
 * positionals, and missing or unrecognized arguments are reported. Scalars land in
 * ParsedArgs::values and nargs lists in ParsedArgs::lists. Errors print the usage and a message to
 * `err` with status 2; help and version print to `out` with status 0.
 */
#include "common/argparse.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <iostream>
#include <set>
#include <sstream>
#include <utility>

#include "common/text.h"

namespace zelto {

namespace {

// Help and usage are laid out for an 80-column terminal, as argparse does by default.
constexpr std::size_t kTextWidth = 78;
// The help column never starts right of column 24; longer invocations put their help on the next
// line.
constexpr std::size_t kMaxHelpPosition = 24;

// The name lives in a function-local static so it exists before any parser reads it; parsers built
// with an empty prog copy it when constructed.
std::string& stored_program_name() {
  static std::string name = "zelto-agent";
  return name;
}

// Prefers the first "--" name, strips its leading dashes and turns inner dashes into underscores:
// {"-c", "--config-file"} gives "config_file", and {"-v"} gives "v".
std::string dest_from_names(const std::vector<std::string>& names) {
  std::string chosen;
  for (const auto& n : names)
    if (starts_with(n, "--")) {
      chosen = n;
      break;
    }
  if (chosen.empty() && !names.empty()) chosen = names.front();
  std::size_t start = chosen.find_first_not_of('-');
  std::string dest = start == std::string::npos ? std::string() : chosen.substr(start);
  std::replace(dest.begin(), dest.end(), '-', '_');
  return dest;
}

// Renders values the way argparse's help shows them: monostate as None, booleans as True/False.
std::string format_value(const ArgValue& v) {
  return std::visit(
      [](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>) return "None";
        else if constexpr (std::is_same_v<T, bool>) return x ? "True" : "False";
        else if constexpr (std::is_same_v<T, std::string>) return x;
        else return fmt::format("{}", x);
      },
      v);
}

// Greedy fill: a word is moved to a new line when it would pass `width`; a single word longer than
// `width` stays whole on its own line.
std::vector<std::string> wrap_words(const std::string& text, std::size_t width) {
  std::vector<std::string> lines;
  std::string line;
  for (const auto& word : split_ws(text)) {
    if (!line.empty() && line.size() + 1 + word.size() > width) {
      lines.push_back(line);
      line.clear();
    }
    if (!line.empty()) line += ' ';
    line += word;
  }
  if (!line.empty()) lines.push_back(line);
  return lines;
}

std::string quoted_list(const std::vector<std::string>& items) {
  std::vector<std::string> q;
  for (const auto& s : items) q.push_back("'" + s + "'");
  return join(q, ", ");
}

}  // namespace

// It must run before building parsers that rely on the default name, since the constructor copies
// the name.
void set_program_name(std::string name) { stored_program_name() = std::move(name); }
const std::string& program_name() { return stored_program_name(); }

// ---- ParsedArgs ----

const ArgValue& ParsedArgs::get(const std::string& dest) const {
  // Unknown dests get a reference to a static monostate, so the returned reference is always
  // valid.
  static const ArgValue none;
  auto it = values.find(dest);
  return it == values.end() ? none : it->second;
}

// False for an absent value or a false flag; any other stored value, even 0 or an empty string,
// counts as present.
bool ParsedArgs::has(const std::string& dest) const {
  const ArgValue& v = get(dest);
  if (std::holds_alternative<std::monostate>(v)) return false;
  if (const bool* b = std::get_if<bool>(&v)) return *b;
  return true;
}

bool ParsedArgs::flag(const std::string& dest) const {
  const bool* b = std::get_if<bool>(&get(dest));
  return b && *b;
}

std::optional<long long> ParsedArgs::integer(const std::string& dest) const {
  if (const long long* n = std::get_if<long long>(&get(dest))) return *n;
  return std::nullopt;
}

std::optional<double> ParsedArgs::real(const std::string& dest) const {
  const ArgValue& v = get(dest);
  if (const double* d = std::get_if<double>(&v)) return *d;
  // An integer value is widened, so an Integer argument can be read as a real.
  if (const long long* n = std::get_if<long long>(&v)) return static_cast<double>(*n);
  return std::nullopt;
}

std::optional<std::string> ParsedArgs::text(const std::string& dest) const {
  if (const std::string* s = std::get_if<std::string>(&get(dest))) return *s;
  return std::nullopt;
}

std::vector<std::string> ParsedArgs::list(const std::string& dest) const {
  auto it = lists.find(dest);
  // Returns a copy; a dest with no list gives an empty vector.
  return it == lists.end() ? std::vector<std::string>{} : it->second;
}

// ---- Argument ----

ArgumentParser::Argument& ArgumentParser::Argument::help(std::string text) {
  help_ = std::move(text);
  return *this;
}
ArgumentParser::Argument& ArgumentParser::Argument::default_value(ArgValue value) {
  default_ = std::move(value);
  return *this;
}
ArgumentParser::Argument& ArgumentParser::Argument::optional_value(ArgValue when_missing) {
  // Lets the option appear with no value, in which case `parse` stores `when_missing` instead.
  optional_value_ = true;
  when_missing_ = std::move(when_missing);
  return *this;
}
ArgumentParser::Argument& ArgumentParser::Argument::metavar(std::string name) {
  metavar_ = std::move(name);
  return *this;
}
ArgumentParser::Argument& ArgumentParser::Argument::choices(std::vector<std::string> allowed) {
  choices_ = std::move(allowed);
  return *this;
}
ArgumentParser::Argument& ArgumentParser::Argument::required() {
  required_ = true;
  return *this;
}
ArgumentParser::Argument& ArgumentParser::Argument::range(double min, double max) {
  // Inclusive bounds, enforced only by `convert` for Integer and Real arguments.
  range_ = std::make_pair(min, max);
  return *this;
}
ArgumentParser::Argument& ArgumentParser::Argument::nargs(std::string how) {
  nargs_ = std::move(how);
  return *this;
}

// ---- ArgumentParser: declaration ----

ArgumentParser::ArgumentParser(std::string prog, std::string description)
    : prog_(prog.empty() ? program_name() : std::move(prog)), description_(std::move(description)) {
  // Added first, so -h/--help leads both the usage line and the options list.
  auto& h = add_argument({"-h", "--help"}, ArgKind::Flag);
  h.action_ = Argument::Action::Help;
  h.help_ = "show this help message and exit";
  h.default_ = std::monostate{};
}

ArgumentParser::Argument& ArgumentParser::add_argument(std::vector<std::string> names, ArgKind kind) {
  auto a = std::make_unique<Argument>();
  // Positional when the first name has no leading '-'. Flags default to false so `parse` seeds
  // them with a value.
  a->positional_ = !names.empty() && !starts_with(names.front(), "-");
  a->dest_ = dest_from_names(names);
  a->names_ = std::move(names);
  a->kind_ = kind;
  if (kind == ArgKind::Flag) a->default_ = false;
  // Arguments are held through unique_ptr, so the returned reference stays valid as more are
  // added.
  args_.push_back(std::move(a));
  return *args_.back();
}

ArgumentParser::Argument& ArgumentParser::add_flag(std::vector<std::string> names) {
  return add_argument(std::move(names), ArgKind::Flag);
}

ArgumentParser::Argument& ArgumentParser::add_version(std::string version, std::optional<std::string> help) {
  auto& v = add_argument({"--version"}, ArgKind::Flag);
  v.action_ = Argument::Action::Version;
  // Version is not a Store action, so `parse` never seeds this value and `help_text` never appends
  // it as a default.
  v.default_ = std::move(version);  // the text to print; never shown as a default
  v.help_ = std::move(help);
  return v;
}

ArgumentParser& ArgumentParser::add_subcommand(const std::string& name, std::optional<std::string> help) {
  // The child's prog is the parent's plus the name, e.g. "zelto unlink", for its usage and errors.
  // A nullopt help keeps it off the list of described subcommands.
  subcommands_.emplace_back(name, std::make_unique<ArgumentParser>(prog_ + " " + name));
  subcommand_help_[name] = std::move(help);
  return *subcommands_.back().second;
}

const ArgumentParser* ArgumentParser::find_subcommand(const std::string& name) const {
  for (const auto& [n, p] : subcommands_)
    if (n == name) return p.get();
  return nullptr;
}

// ---- Help and usage ----

namespace {

bool takes_value(ArgKind kind) { return kind != ArgKind::Flag; }

}  // namespace

// Falls back from the explicit metavar to "{a,b}" from the choices, then to the dest, upper-cased
// for options ("config" becomes "CONFIG").
std::string ArgumentParser::metavar_of(const Argument& a) {
  if (!a.metavar_.empty()) return a.metavar_;
  if (!a.choices_.empty()) return "{" + join(a.choices_, ",") + "}";
  return a.positional_ ? a.dest_ : to_upper(a.dest_);
}

std::string ArgumentParser::usage() const {
  const auto& metavar = metavar_of;
  std::vector<std::string> opt_parts, pos_parts;
  for (const auto& a : args_) {
    std::string m = metavar(*a);
    if (a->positional_) {
      if (a->nargs_ == "?") pos_parts.push_back("[" + m + "]");
      else if (a->nargs_ == "*") pos_parts.push_back("[" + m + " ...]");
      else if (a->nargs_ == "+") pos_parts.push_back(m + " [" + m + " ...]");
      else pos_parts.push_back(m);
      continue;
    }
    std::string part = a->names_.front();
    // Only the first name appears in usage; an optional value is bracketed, and a non-required
    // option is bracketed as a whole.
    if (takes_value(a->kind_)) part += a->optional_value_ ? " [" + m + "]" : " " + m;
    opt_parts.push_back(a->required_ ? part : "[" + part + "]");
  }
  if (!subcommands_.empty()) {
    std::vector<std::string> names;
    for (const auto& [n, p] : subcommands_) names.push_back(n);
    pos_parts.push_back("{" + join(names, ",") + "} ...");
  }

  const std::string prefix = "usage: ";
  std::vector<std::string> all = opt_parts;
  all.insert(all.end(), pos_parts.begin(), pos_parts.end());
  std::string one_line = prefix + prog_;
  for (const auto& p : all) one_line += " " + p;
  // 78 characters including "usage: " is the limit for the single-line form.
  if (one_line.size() <= kTextWidth) return one_line + "\n";

  // Too long: options on lines indented under the first one, positionals starting a new line.
  const std::string indent(prefix.size() + prog_.size() + 1, ' ');
  std::vector<std::string> lines;
  // Continuation lines use the indent minus one column, because every part is appended with a
  // leading blank.
  auto fill = [&](const std::vector<std::string>& parts, std::string first) {
    std::string line = std::move(first);
    bool line_has_part = false;
    for (const auto& p : parts) {
      if (line_has_part && line.size() + 1 + p.size() > kTextWidth) {
        lines.push_back(line);
        line = indent.substr(0, indent.size() - 1);
        line_has_part = false;
      }
      line += " " + p;
      line_has_part = true;
    }
    if (line_has_part) lines.push_back(line);
  };
  fill(opt_parts, prefix + prog_);
  // With no options, positionals continue on the first line after the prog; otherwise they start a
  // new indented line.
  if (opt_parts.empty()) fill(pos_parts, prefix + prog_);
  else fill(pos_parts, indent.substr(0, indent.size() - 1));
  return join(lines, "\n") + "\n";
}

std::string ArgumentParser::help_text() const {
  const auto& metavar = metavar_of;
  struct Row {
    std::size_t indent;
    std::string invocation;
    std::optional<std::string> help;
  };
  std::vector<Row> positional_rows, option_rows;
  for (const auto& a : args_) {
    std::optional<std::string> help = a->help_;
    // Every option with a help text shows its default, as argparse's defaults formatter does.
    if (help && a->action_ == Argument::Action::Store && !a->positional_)
      *help += " (default: " + format_value(a->default_) + ")";
    if (a->positional_) {
      // Positionals show no default, because the default is appended only for non-positional Store
      // arguments.
      positional_rows.push_back({2, metavar(*a), help});
      continue;
    }
    std::vector<std::string> forms;
    for (const auto& n : a->names_) {
      if (!takes_value(a->kind_)) forms.push_back(n);
      else forms.push_back(n + (a->optional_value_ ? " [" + metavar(*a) + "]" : " " + metavar(*a)));
    }
    option_rows.push_back({2, join(forms, ", "), help});
  }
  if (!subcommands_.empty()) {
    std::vector<std::string> names;
    for (const auto& [n, p] : subcommands_) names.push_back(n);
    positional_rows.push_back({2, "{" + join(names, ",") + "}", std::nullopt});
    for (const auto& [n, p] : subcommands_) {
      const auto& h = subcommand_help_.at(n);
      // Subcommands without help are still named inside the braces but get no row of their own.
      if (h) positional_rows.push_back({4, n, h});
    }
  }

  std::size_t longest = 0;
  for (const auto* rows : {&positional_rows, &option_rows})
    for (const auto& r : *rows) longest = std::max(longest, r.indent + r.invocation.size());
  // Example: the widest invocation is "  --config CONFIG" (2 + 15), so help starts at column 19. A
  // wider one caps it at 24. The width floor of 11 keeps wrapping possible.
  const std::size_t help_position = std::min(longest + 2, kMaxHelpPosition);
  const std::size_t help_width = std::max<std::size_t>(kTextWidth - help_position, 11);

  auto render = [&](const std::vector<Row>& rows) {
    std::string s;
    for (const auto& r : rows) {
      std::string head = std::string(r.indent, ' ') + r.invocation;
      if (!r.help) {
        s += head + "\n";
        continue;
      }
      std::vector<std::string> lines = wrap_words(*r.help, help_width);
      // An empty help text still produces one line, so the row is printed once.
      if (lines.empty()) lines.push_back("");
      std::size_t first = 0;
      // The help shares the invocation's line only when at least two blanks fit before the help
      // column.
      if (head.size() + 2 <= help_position) {
        s += head + std::string(help_position - head.size(), ' ') + lines[0] + "\n";
        first = 1;
      } else {
        s += head + "\n";
      }
      for (std::size_t i = first; i < lines.size(); ++i) s += std::string(help_position, ' ') + lines[i] + "\n";
    }
    return s;
  };

  std::string out = usage();
  if (!description_.empty()) {
    out += "\n";
    for (const auto& l : wrap_words(description_, kTextWidth)) out += l + "\n";
  }
  if (!positional_rows.empty()) out += "\npositional arguments:\n" + render(positional_rows);
  if (!option_rows.empty()) out += "\noptions:\n" + render(option_rows);
  if (!epilog_.empty()) {
    out += "\n";
    for (const auto& l : wrap_words(epilog_, kTextWidth)) out += l + "\n";
  }
  return out;
}

// ---- Parsing ----

bool ArgumentParser::looks_like_negative_number(const std::string& s) {
  // "-5", "-1.5" and "-.5" count as numbers; "-5.", "-" and "-1e3" do not.
  if (s.size() < 2 || s[0] != '-') return false;
  std::size_t i = 1;
  while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i;
  if (i == s.size()) return true;  // -5
  if (s[i] != '.') return false;
  std::size_t digits_after = 0;
  for (++i; i < s.size(); ++i, ++digits_after)
    if (!std::isdigit(static_cast<unsigned char>(s[i]))) return false;
  return digits_after > 0;  // -.5, -1.5
}

// A declared name wins over the number test, so an option literally named like "-1" still parses
// as an option.
bool ArgumentParser::is_option_token(const std::string& s) const {
  if (s.size() < 2 || s[0] != '-') return false;
  // An exact name is an option whatever it looks like.
  for (const auto& a : args_)
    if (!a->positional_ && std::find(a->names_.begin(), a->names_.end(), s) != a->names_.end()) return true;
  if (looks_like_negative_number(s)) return false;
  if (s.find(' ') != std::string::npos) return false;  // "-a value with blanks" is a value
  return true;
}

std::optional<ArgumentParser::Match> ArgumentParser::match_option(const std::string& token, std::string& error) const {
  auto exact = [&](const std::string& name) -> const Argument* {
    for (const auto& a : args_)
      if (!a->positional_ && std::find(a->names_.begin(), a->names_.end(), name) != a->names_.end()) return a.get();
    return nullptr;
  };

  // The order is exact name, then "name=value" with an exact name, then a long prefix, then a
  // short letter with a glued value or bundled flags.
  if (const Argument* a = exact(token)) return Match{a, token, std::nullopt, {}};
  std::string name = token;
  std::optional<std::string> value;
  if (auto eq = token.find('='); eq != std::string::npos) {
    name = token.substr(0, eq);
    value = token.substr(eq + 1);
    if (const Argument* a = exact(name)) return Match{a, name, value, {}};
  }

  // Long tokens never fall back to the short form. With --config and --color declared, "--co" is
  // an ambiguity error, "--con=x" matches --config with value x, and no match at all returns
  // nullopt with no error.
  if (starts_with(token, "--")) {
    // A unique prefix of a long name stands for it.
    std::vector<std::pair<const Argument*, std::string>> hits;
    for (const auto& a : args_)
      for (const auto& n : a->names_)
        if (starts_with(n, "--") && starts_with(n, name)) hits.emplace_back(a.get(), n);
    if (hits.size() == 1) return Match{hits[0].first, hits[0].second, value, {}};
    if (hits.size() > 1) {
      std::vector<std::string> names;
      for (const auto& h : hits) names.push_back(h.second);
      error = "ambiguous option: " + name + " could match " + join(names, ", ");
    }
    return std::nullopt;
  }

  // "-tVALUE" or "-yu": a single-letter option followed by its value or by more flags.
  const std::string short_name = token.substr(0, 2);
  if (const Argument* a = exact(short_name)) {
    std::string rest = token.substr(2);
    // For a value-taking short option the rest of the token is its value, even when empty: "-t"
    // alone yields an empty explicit value.
    if (takes_value(a->kind_)) return Match{a, short_name, rest, {}};
    return Match{a, short_name, std::nullopt, rest};
  }
  return std::nullopt;
}

std::optional<std::string> ArgumentParser::convert(const Argument& a, const std::string& raw, ArgValue& out) const {
  // Choices are checked on the raw text before conversion, for any kind.
  if (!a.choices_.empty() && std::find(a.choices_.begin(), a.choices_.end(), raw) == a.choices_.end())
    return "invalid choice: '" + raw + "' (choose from " + quoted_list(a.choices_) + ")";
  auto out_of_range = [&](double v) -> std::optional<std::string> {
    if (a.range_ && (v < a.range_->first || v > a.range_->second))
      return fmt::format("{} is out of range ({} to {})", raw, a.range_->first, a.range_->second);
    return std::nullopt;
  };
  switch (a.kind_) {
    case ArgKind::Integer:
      if (auto n = parse_int(raw)) {
        if (auto problem = out_of_range(double(*n))) return problem;
        out = *n;
        return std::nullopt;
      }
      return "invalid int value: '" + raw + "'";
    case ArgKind::Real:
      // Non-finite results such as "nan" or "inf" are rejected as invalid floats.
      if (auto d = parse_double(raw); d && std::isfinite(*d)) {
        if (auto problem = out_of_range(*d)) return problem;
        out = *d;
        return std::nullopt;
      }
      return "invalid float value: '" + raw + "'";
    case ArgKind::Flag:
      out = true;
      return std::nullopt;
    case ArgKind::Text:
    case ArgKind::Path:
      out = raw;
      return std::nullopt;
  }
  return std::nullopt;
}

// Every parse error goes through here, so each prints the usage first and returns status 2.
int ArgumentParser::fail(std::ostream& err, const std::string& message) const {
  err << usage() << prog_ << ": error: " << message << "\n";
  err.flush();
  return 2;
}

ParseResult ArgumentParser::parse(const std::vector<std::string>& args) const {
  return parse(args, std::cout, std::cerr);
}

ParseResult ArgumentParser::parse(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) const {
  ParseResult r;
  auto& values = r.args.values;
  for (const auto& a : args_)
    if (a->action_ == Argument::Action::Store && !a->positional_) values[a->dest_] = a->default_;

  auto display = [](const Argument& a) { return a.positional_ ? a.dest_ : join(a.names_, "/"); };
  std::set<const Argument*> seen;
  std::vector<std::string> positionals, unrecognized;
  // A value typed after an option this parser does not know may be a password meant for
  // another program; the error names the option but never repeats its value.
  std::set<std::size_t> values_of_unknown;
  bool after_unknown = false;
  bool only_positionals = false;

  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& token = args[i];
    // The exchange reads and clears the mark, so only the token right after an unknown option is
    // treated as its possible value.
    const bool follows_unknown = std::exchange(after_unknown, false);
    if (!only_positionals && token == "--") {
      only_positionals = true;
      continue;
    }
    if (only_positionals || !is_option_token(token)) {
      // With subcommands declared, the first loose token must name one. The rest of the tokens go
      // to that child, its values override the parent's, and the loop stops.
      if (subcommands_.empty()) {
        // Example: in "--token secret", "--token" is unknown, so the index of "secret" is recorded
        // and the leftover report skips it.
        if (follows_unknown) values_of_unknown.insert(positionals.size());
        positionals.push_back(token);
        continue;
      }
      const ArgumentParser* sub = find_subcommand(token);
      if (!sub) {
        std::vector<std::string> names;
        for (const auto& [n, p] : subcommands_) names.push_back(n);
        r.exit_status = fail(err, "argument {" + join(names, ",") + "}: invalid choice: '" + token +
                                      "' (choose from " + quoted_list(names) + ")");
        return r;
      }
      ParseResult sr = sub->parse(std::vector<std::string>(args.begin() + i + 1, args.end()), out, err);
      if (sr.exit_status) {
        r.exit_status = sr.exit_status;
        return r;
      }
      for (auto& [k, v] : sr.args.values) values[k] = std::move(v);
      for (auto& [k, v] : sr.args.lists) r.args.lists[k] = std::move(v);
      r.args.subcommand_ = token;
      break;
    }

    std::string error;
    std::optional<Match> m = match_option(token, error);
    if (!error.empty()) {
      r.exit_status = fail(err, error);
      return r;
    }
    if (!m) {
      // Only the part before '=' is kept, so "--pw=secret" is reported as "--pw".
      unrecognized.push_back(token.substr(0, token.find('=')));
      after_unknown = true;
      continue;
    }
    // One token may hold several single-letter flags ("-yu"); walk them in order.
    while (m) {
      const Argument& a = *m->arg;
      seen.insert(&a);
      if (a.action_ == Argument::Action::Help) {
        out << help_text();
        out.flush();
        r.exit_status = 0;
        return r;
      }
      if (a.action_ == Argument::Action::Version) {
        out << std::get<std::string>(a.default_) << "\n";
        out.flush();
        r.exit_status = 0;
        return r;
      }
      if (!takes_value(a.kind_)) {
        // A flag written with "=value" is an error, not silently accepted.
        if (m->explicit_) {
          r.exit_status = fail(err, "argument " + display(a) + ": ignored explicit argument '" + *m->explicit_ + "'");
          return r;
        }
        values[a.dest_] = true;
        if (m->combined_rest.empty()) break;
        std::string rest = m->combined_rest;
        std::optional<Match> next;
        for (const auto& b : args_)
          if (!b->positional_ && std::find(b->names_.begin(), b->names_.end(), "-" + rest.substr(0, 1)) != b->names_.end()) {
            std::string tail = rest.substr(1);
            if (takes_value(b->kind_))
              next = Match{b.get(), "-" + rest.substr(0, 1), tail.empty() ? std::nullopt : std::optional(tail), {}};
            else
              next = Match{b.get(), "-" + rest.substr(0, 1), std::nullopt, tail};
            break;
          }
        if (!next) {
          r.exit_status = fail(err, "argument " + display(a) + ": ignored explicit argument '" + rest + "'");
          return r;
        }
        m = next;
        continue;
      }

      std::optional<std::string> raw = m->explicit_;
      // The next token becomes the value unless it is "--" or looks like an option; negative
      // numbers qualify as values.
      if (!raw && i + 1 < args.size() && args[i + 1] != "--" && !is_option_token(args[i + 1])) raw = args[++i];
      if (!raw) {
        if (!a.optional_value_) {
          r.exit_status = fail(err, "argument " + display(a) + ": expected one argument");
          return r;
        }
        // An optional-value option given no value stores its `when_missing` value.
        values[a.dest_] = a.when_missing_;
        break;
      }
      ArgValue v;
      if (auto problem = convert(a, *raw, v)) {
        r.exit_status = fail(err, "argument " + display(a) + ": " + *problem);
        return r;
      }
      values[a.dest_] = std::move(v);
      break;
    }
  }

  // Positionals take the loose values in order; what is left over is unrecognized.
  std::size_t next = 0;
  std::vector<std::string> missing;
  for (const auto& a : args_) {
    if (!a->positional_) continue;
    const std::size_t available = positionals.size() - next;
    // "*" and "+" take every remaining loose value, so positionals declared after them get
    // nothing.
    if (a->nargs_ == "*" || a->nargs_ == "+") {
      if (a->nargs_ == "+" && available == 0) missing.push_back(display(*a));
      r.args.lists[a->dest_] = std::vector<std::string>(positionals.begin() + next, positionals.end());
      next = positionals.size();
      continue;
    }
    // The default is stored first so an absent positional still has a value; it counts as missing
    // only when its nargs is "1".
    values[a->dest_] = a->default_;
    if (available == 0) {
      if (a->nargs_ == "1") missing.push_back(display(*a));
      continue;
    }
    ArgValue v;
    if (auto problem = convert(*a, positionals[next], v)) {
      r.exit_status = fail(err, "argument " + display(*a) + ": " + *problem);
      return r;
    }
    values[a->dest_] = std::move(v);
    ++next;
  }
  for (std::size_t k = next; k < positionals.size(); ++k)
    if (!values_of_unknown.count(k)) unrecognized.push_back(positionals[k]);

  for (const auto& a : args_)
    if (!a->positional_ && a->required_ && !seen.count(a.get())) missing.push_back(display(*a));
  // Missing arguments are reported before unrecognized ones, so only one of the two errors
  // appears.
  if (!missing.empty()) {
    r.exit_status = fail(err, "the following arguments are required: " + join(missing, ", "));
    return r;
  }
  if (!unrecognized.empty()) {
    r.exit_status = fail(err, "unrecognized arguments: " + join(unrecognized, " "));
    return r;
  }
  return r;
}

}  // namespace zelto
