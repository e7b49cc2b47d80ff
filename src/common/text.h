#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelto {

std::string trim(std::string_view s);
std::string trim_left(std::string_view s);
std::string trim_right(std::string_view s);
std::string to_lower(std::string_view s);
std::string to_upper(std::string_view s);
bool starts_with(std::string_view s, std::string_view prefix);
bool ends_with(std::string_view s, std::string_view suffix);
bool iequals(std::string_view a, std::string_view b);
// Splits on every occurrence of sep; keeps empty pieces.
std::vector<std::string> split(std::string_view s, char sep);
// Splits on runs of blanks (space, tab, CR, LF); no empty pieces.
std::vector<std::string> split_ws(std::string_view s);
std::vector<std::string> split_lines(std::string_view s);  // "\n" or "\r\n"
std::string join(const std::vector<std::string>& parts, std::string_view sep);
std::string replace_all(std::string s, std::string_view from, std::string_view to);

// Standard base64 with padding.
std::string base64_encode(std::string_view bytes);
std::optional<std::string> base64_decode(std::string_view text);
std::string hex_encode(std::string_view bytes);  // lower case
std::optional<std::string> hex_decode(std::string_view text);

std::optional<long long> parse_int(std::string_view s);

// Whether `s` is well-formed UTF-8 (no overlong forms, surrogates or code points past U+10FFFF).
bool is_valid_utf8(std::string_view s);
// `s` with every byte that is not part of well-formed UTF-8 replaced by U+FFFD: what text from
// files and tools becomes before it goes into JSON, which refuses invalid UTF-8.
std::string valid_utf8(std::string_view s);
std::optional<double> parse_double(std::string_view s);

// Text made safe inside XML or HTML content and attribute values (&, <, >, " and ').
std::string escape_markup(const std::string& s);

}  // namespace zelto
