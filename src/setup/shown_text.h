#pragma once
// Text that came from outside (the backend's answers) before it is printed to a person: a
// terminal obeys control sequences, so they are blanked, and a runaway text is cut.
#include <cstddef>
#include <string>
#include <string_view>

namespace zelto {

inline constexpr std::size_t SHOWN_TEXT_MAX = 500;

// Control characters (line breaks and ESC included) become blanks; the result is trimmed and
// cut to `max` bytes, never inside a UTF-8 character.
std::string shown_text(std::string_view text, std::size_t max = SHOWN_TEXT_MAX);

// The first `max` characters of UTF-8 text, never cut inside one character.
std::string first_chars(std::string_view text, std::size_t max);

}  // namespace zelto
