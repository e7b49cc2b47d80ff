#include "cli/output.h"

#include <langinfo.h>
#include <locale.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "common/text.h"

namespace zelto::cli {
namespace {

// Lower case without '-' and '_': "UTF-8", "utf8" and "UTF_8" compare equal.
std::string normalizada(std::string_view codeset) {
  std::string out;
  for (char c : to_lower(codeset))
    if (c != '-' && c != '_') out += c;
  return out;
}

// The codeset part of a locale name ("es_ES.UTF-8@euro" -> "UTF-8").
std::string codeset_del_nombre(std::string_view name) {
  auto dot = name.find('.');
  if (dot == std::string_view::npos) return {};
  std::string_view rest = name.substr(dot + 1);
  return std::string(rest.substr(0, rest.find('@')));
}

// Length of the UTF-8 sequence starting at s[i], or 0 when it is not valid UTF-8.
std::size_t largo_utf8(std::string_view s, std::size_t i) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  auto cont = [&](std::size_t k) { return k < s.size() && (b(k) & 0xC0) == 0x80; };
  unsigned char c = b(i);
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) return cont(i + 1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(i + 1) || !cont(i + 2)) return 0;
    if (c == 0xE0 && b(i + 1) < 0xA0) return 0;  // overlong
    if (c == 0xED && b(i + 1) >= 0xA0) return 0;  // surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(i + 1) || !cont(i + 2) || !cont(i + 3)) return 0;
    if (c == 0xF0 && b(i + 1) < 0x90) return 0;
    if (c == 0xF4 && b(i + 1) >= 0x90) return 0;
    return 4;
  }
  return 0;
}

std::string escape(unsigned value) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "\\x%02x", value & 0xFF);
  return buf;
}

}  // namespace

std::string codificacion_de_salida() {
  // The locale is asked without changing the process's own (newlocale leaves it alone).
  if (locale_t loc = ::newlocale(LC_CTYPE_MASK, "", static_cast<locale_t>(0))) {
    std::string codeset = ::nl_langinfo_l(CODESET, loc);
    ::freelocale(loc);
    return codeset;
  }
  // A locale that is named but not installed still tells which encoding the terminal speaks.
  for (const char* var : {"LC_ALL", "LC_CTYPE", "LANG"}) {
    const char* v = std::getenv(var);
    if (v && *v) return codeset_del_nombre(v);
  }
  return {};
}

std::string _sep_para(std::string_view codeset) {
  const std::string c = normalizada(codeset);
  if (c == "utf8") return "  \xc2\xb7  ";
  // Single-byte encodings that have the middle dot at 0xB7.
  if (c == "iso88591" || c == "iso885915" || c == "latin1" || c == "cp1252" || c == "windows1252")
    return "  \xb7  ";
  return "  |  ";
}

Estilo estilo_de_salida() {
  Estilo e;
  e.colores = ::isatty(STDOUT_FILENO) == 1;
  e.sep = _sep_para(codificacion_de_salida());
  return e;
}

std::string _color(const Estilo& estilo, std::string_view color, std::string_view texto) {
  if (!estilo.colores) return std::string(texto);
  std::string out;
  out.reserve(color.size() + texto.size() + FIN.size());
  out.append(color).append(texto).append(FIN);
  return out;
}

std::string _linea(std::string_view etiqueta, std::string_view valor) {
  std::string out = "  " + _rellenar(etiqueta, 14) + " ";
  out.append(valor);
  return out;
}

std::string _seguro(std::string_view texto) {
  std::string out;
  out.reserve(texto.size());
  for (std::size_t i = 0; i < texto.size();) {
    unsigned char c = static_cast<unsigned char>(texto[i]);
    std::size_t n = largo_utf8(texto, i);
    if (n == 0) {
      out += escape(c);
      ++i;
    } else if (n == 1 && (c < 0x20 || c == 0x7F)) {
      out += escape(c);
      ++i;
    } else if (n == 2 && c == 0xC2 && static_cast<unsigned char>(texto[i + 1]) < 0xA0) {
      // U+0080..U+009F: the C1 controls (CSI among them) that some terminals obey.
      out += "\\u00" + escape(static_cast<unsigned char>(texto[i + 1])).substr(2);
      i += 2;
    } else {
      out.append(texto.substr(i, n));
      i += n;
    }
  }
  return out;
}

std::size_t _ancho(std::string_view texto) {
  std::size_t n = 0;
  for (unsigned char c : texto)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

std::string _primeros(std::string_view texto, std::size_t n) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < texto.size(); ++i) {
    if ((static_cast<unsigned char>(texto[i]) & 0xC0) != 0x80) {
      if (count == n) return std::string(texto.substr(0, i));
      ++count;
    }
  }
  return std::string(texto);
}

std::string _rellenar(std::string_view texto, std::size_t ancho) {
  std::string out(texto);
  std::size_t w = _ancho(texto);
  if (w < ancho) out.append(ancho - w, ' ');
  return out;
}

}  // namespace zelto::cli
