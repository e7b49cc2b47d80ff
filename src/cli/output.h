#pragma once
// What the zelto command writes: colours (only on a terminal), the separator that the output's
// encoding can show, label lines, and text from files made safe for a terminal.
#include <string>
#include <string_view>

namespace zelto::cli {

inline constexpr std::string_view VERDE = "\x1b[32m";
inline constexpr std::string_view ROJO = "\x1b[31m";
inline constexpr std::string_view AMBAR = "\x1b[33m";
inline constexpr std::string_view GRIS = "\x1b[90m";
inline constexpr std::string_view NEGRITA = "\x1b[1m";
inline constexpr std::string_view FIN = "\x1b[0m";

// How the output looks: colours on or off, and the separator between the parts of a line.
struct Estilo {
  bool colores = false;
  std::string sep = "  |  ";
};

// Colours when standard output is a terminal; the separator from the locale's encoding.
Estilo estilo_de_salida();
// "  ·  " when `codeset` can hold the middle dot (in that encoding's bytes), else "  |  ".
std::string _sep_para(std::string_view codeset);
// The encoding that standard output gets from the environment's locale; empty when none.
std::string codificacion_de_salida();

std::string _color(const Estilo& estilo, std::string_view color, std::string_view texto);
// Two spaces, the label in a field of 14 characters, one space, the value.
std::string _linea(std::string_view etiqueta, std::string_view valor);

// Text from a file or another process, safe to print: control characters (C0, DEL, C1) and
// bytes that are not UTF-8 become visible escapes ("\x1b"), so nothing can drive the terminal.
std::string _seguro(std::string_view texto);
// Characters (code points) in UTF-8 text, for padding.
std::size_t _ancho(std::string_view texto);
// The first `n` characters (code points) of UTF-8 text.
std::string _primeros(std::string_view texto, std::size_t n);
// Pads with spaces on the right to `ancho` characters.
std::string _rellenar(std::string_view texto, std::size_t ancho);

}  // namespace zelto::cli
