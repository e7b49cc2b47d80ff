/*
 * Makes outside text fit to print. shown_text blanks control bytes, trims, and cuts to a byte
 * count. first_chars cuts to a count of characters. Both step back over UTF-8 continuation bytes
 * so no character is split.
 */
#include "setup/shown_text.h"

#include "common/text.h"

namespace zelto {

std::string shown_text(std::string_view text, std::size_t max) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) out.push_back(c < 0x20 || c == 0x7f ? ' ' : char(c));
  out = trim(out);
  if (out.size() > max) {
    std::size_t cut = max;
    while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
    out.resize(cut);
  }
  return out;
}

std::string first_chars(std::string_view text, std::size_t max) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    // Continuation bytes are not counted, so i here is always the start of character number max,
    // and cutting there keeps exactly max characters.
    if (chars == max) return std::string(text.substr(0, i));
    ++chars;
  }
  return std::string(text);
}

}  // namespace zelto
