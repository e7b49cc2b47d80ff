/*
 * Turns WireGuard configuration text into a WGConfig, which holds one interface section and an
 * ordered list of peers, and writes that model back out. parse splits the text into physical
 * lines, trims each one and sorts it by kind. A "### begin" marker leaves a name that the next
 * [Peer] header takes. A "# Name:" comment inside a peer renames that peer. Other comments and
 * lines it does not recognise are skipped, and key=value lines go to the current section through
 * Fields::set. dump writes the whole file with name markers, and strip_for_wg keeps only the keys
 * wg accepts. Both pass every entry through append_entry, which refuses any text that spans
 * several lines.
 */
#include "wireguard/conf.h"

#include <array>
#include <cctype>

#include "common/text.h"
#include "wireguard/base.h"
#include "wireguard/values.h"

namespace zelto::wireguard {

namespace {

// in_set lowers each key before comparing, so these entries must be lowercase. Any other interface
// key, such as Address or DNS, is dropped by strip_for_wg.
constexpr std::array<std::string_view, 3> kWgInterfaceKeys = {"fwmark", "listenport", "privatekey"};
constexpr std::array<std::string_view, 5> kWgPeerKeys = {"endpoint", "publickey", "allowedips", "presharedkey",
                                                         "persistentkeepalive"};

// Fixed ASCII whitespace set, so the result does not depend on the locale as std::isspace does.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

std::string_view skip_blanks(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size() && is_blank(s[i])) ++i;
  return s.substr(i);
}

// Consumes `word` (without regard to case) at the front of `s`.
bool eat_word(std::string_view& s, std::string_view word) {
  // On a failed match `s` is left untouched. A match only needs a prefix, so "beginning" still
  // gives up "begin", and the callers check what follows.
  if (s.size() < word.size() || !iequals(s.substr(0, word.size()), word)) return false;
  s.remove_prefix(word.size());
  return true;
}

bool is_word_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// "###\s*begin\s+(.+?)\s*$": the captured name, or absent.
std::optional<std::string> begin_marker(std::string_view line) {
  if (!starts_with(line, "###")) return std::nullopt;
  std::string_view rest = skip_blanks(line.substr(3));
  if (!eat_word(rest, "begin")) return std::nullopt;
  // A blank must follow "begin". This rejects "### beginning", and "### begin" with no name yields
  // nothing.
  if (rest.empty() || !is_blank(rest.front())) return std::nullopt;
  std::string name = trim(rest);
  if (name.empty()) return std::nullopt;
  return name;
}

// "###\s*end\b"
bool end_marker(std::string_view line) {
  if (!starts_with(line, "###")) return false;
  std::string_view rest = skip_blanks(line.substr(3));
  if (!eat_word(rest, "end")) return false;
  // Stands in for the regex's \b. "### end" and "### end-x" match because '-' is not a word
  // character, while "### endpoint" does not.
  return rest.empty() || !is_word_char(rest.front());
}

// "#\s*Name\s*[:=]\s*(.+?)\s*$": the captured name, or absent.
std::optional<std::string> name_comment(std::string_view line) {
  if (!starts_with(line, "#")) return std::nullopt;
  std::string_view rest = skip_blanks(line.substr(1));
  // "# names: x" fails after this point: once "name" is eaten, 's' is neither ':' nor '='.
  if (!eat_word(rest, "name")) return std::nullopt;
  rest = skip_blanks(rest);
  if (rest.empty() || (rest.front() != ':' && rest.front() != '=')) return std::nullopt;
  // "#  Name = laptop " gives "laptop". A separator with nothing after it gives no name.
  std::string name = trim(rest.substr(1));
  if (name.empty()) return std::nullopt;
  return name;
}

std::string section_name(std::string_view line) {
  std::size_t b = 0, e = line.size();
  while (b < e && (line[b] == '[' || line[b] == ']')) ++b;
  while (e > b && (line[e - 1] == '[' || line[e - 1] == ']')) --e;
  return to_lower(trim(line.substr(b, e - b)));
}

// Lines split at "\n", "\r" or "\r\n".
std::vector<std::string_view> physical_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n' || text[i] == '\r') {
      lines.push_back(text.substr(start, i - start));
      // Skips the '\n' of a CRLF pair, so "a\r\nb" gives two lines and not an empty third one.
      if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      start = i + 1;
    }
  }
  // Keeps a last line that has no terminator. A trailing terminator adds no empty line, but blank
  // lines in the middle come out as empty views.
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

template <std::size_t N>
bool in_set(const std::array<std::string_view, N>& set, const std::string& key) {
  std::string lower = to_lower(key);
  for (auto k : set)
    if (k == lower) return true;
  return false;
}

// A line break (or NUL) inside a name, key or value would start a line of its own in the file,
// which wg-quick would read as whatever it says: the writer refuses it whatever the caller checked.
const std::string& one_line(const std::string& text) {
  // The explicit length 3 makes the NUL part of the set. A view built from the literal alone would
  // stop at the NUL.
  if (text.find_first_of(std::string_view("\n\r\0", 3)) != std::string::npos)
    throw WireGuardError("Valor de varias lineas para un fichero de WireGuard: '" + shown(text) + "'");
  return text;
}

void append_entry(std::string& out, const Fields::Entry& e) {
  // Both parts are checked before anything is appended to `out`.
  one_line(e.first);
  one_line(e.second);
  out += e.first;
  out += " = ";
  out += e.second;
  out += '\n';
}

}  // namespace

// The key match is exact-case. set("publickey") after "PublicKey" appends a second entry, which
// get never reaches because the first one matches first.
void Fields::set(std::string key, std::string value) {
  for (auto& e : entries_) {
    if (e.first == key) {
      e.second = std::move(value);
      return;
    }
  }
  entries_.emplace_back(std::move(key), std::move(value));
}

std::optional<std::string> Fields::get(std::string_view key) const {
  for (const auto& e : entries_)
    if (iequals(e.first, key)) return e.second;
  return std::nullopt;
}

std::string Fields::get(std::string_view key, std::string_view fallback) const {
  auto v = get(key);
  return v ? *v : std::string(fallback);
}

bool Fields::erase(std::string_view key) {
  auto before = entries_.size();
  std::erase_if(entries_, [&](const Entry& e) { return iequals(e.first, key); });
  return entries_.size() != before;
}

// Peers are tried in file order, first by name and then by key, so the first peer matching either
// one wins. A peer without a name never matches by name.
const Peer* WGConfig::find_peer(std::optional<std::string_view> name, std::optional<std::string_view> public_key) const {
  for (const auto& p : peers) {
    if (name && p.name && *p.name == *name) return &p;
    if (public_key) {
      auto pk = p.get("PublicKey");
      if (pk && *pk == *public_key) return &p;
    }
  }
  return nullptr;
}

Peer* WGConfig::find_peer(std::optional<std::string_view> name, std::optional<std::string_view> public_key) {
  // The returned pointer points into `peers` and is valid only until that vector changes size.
  return const_cast<Peer*>(std::as_const(*this).find_peer(name, public_key));
}

WGConfig parse(std::string_view text) {
  WGConfig cfg;
  // Holds the lowercased name of the last header. Key=value lines before any header are dropped.
  std::string section;  // empty: none yet
  // Points into cfg.peers. It is reset to back() right after every push_back, so a pointer left
  // stale by reallocation is never used.
  Peer* current = nullptr;
  // Survives non-peer headers. It is cleared only when a [Peer] header takes it.
  std::optional<std::string> pending_name;

  for (std::string_view raw : physical_lines(text)) {
    std::string line = trim(raw);
    if (line.empty()) continue;
    if (auto name = begin_marker(line)) {
      pending_name = std::move(name);
      continue;
    }
    // End markers carry no meaning here: a peer's name runs until the next header.
    if (end_marker(line)) continue;
    if (current) {
      // Only inside a peer, where it overrides a begin-marker name. Elsewhere such a line falls
      // through as a plain comment.
      if (auto name = name_comment(line)) {
        current->name = std::move(name);
        continue;
      }
    }
    // This comes after the marker checks, because markers also start with '#'.
    if (line.front() == '#' || line.front() == ';') continue;
    if (line.front() == '[') {
      section = section_name(line);
      if (section == "peer") {
        cfg.peers.push_back(Peer{std::move(pending_name), {}});
        pending_name.reset();
        current = &cfg.peers.back();
      } else {
        current = nullptr;
      }
      continue;
    }
    // Splits at the first '=', so base64 padding survives: "PublicKey = ab==" gives the key
    // "PublicKey" and the value "ab==".
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = trim(std::string_view(line).substr(0, eq));
    std::string value = trim(std::string_view(line).substr(eq + 1));
    // Sections other than interface and peer are ignored, and repeated [Interface] sections merge
    // into one.
    if (section == "interface")
      cfg.interface.set(std::move(key), std::move(value));
    else if (section == "peer" && current)
      current->fields.set(std::move(key), std::move(value));
  }
  return cfg;
}

std::string dump(const WGConfig& cfg) {
  std::string out = "[Interface]\n";
  for (const auto& e : cfg.interface) append_entry(out, e);
  for (const auto& p : cfg.peers) {
    bool named = p.name && !p.name->empty();
    out += '\n';
    // Markers are written only for non-empty names, and a blank line comes before each peer.
    if (named) out += "### begin " + one_line(*p.name) + "\n";
    out += "[Peer]\n";
    for (const auto& e : p.fields) append_entry(out, e);
    if (named) out += "### end " + *p.name + "\n";
  }
  return out;
}

std::string strip_for_wg(const WGConfig& cfg) {
  std::string out = "[Interface]\n";
  for (const auto& e : cfg.interface)
    if (in_set(kWgInterfaceKeys, e.first)) append_entry(out, e);
  for (const auto& p : cfg.peers) {
    // Names and markers are dropped. A peer with none of the kept keys still gets an empty [Peer]
    // header.
    out += "\n[Peer]\n";
    for (const auto& e : p.fields)
      if (in_set(kWgPeerKeys, e.first)) append_entry(out, e);
  }
  return out;
}

}  // namespace zelto::wireguard
