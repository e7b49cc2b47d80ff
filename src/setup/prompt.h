#pragma once
// What setup (and unlink) ask of the person at the keyboard: the password and yes/no questions.
#include <string>

#include "common/argparse.h"

namespace zelto {

inline constexpr const char* PASSWORD_PROMPT = "Contrasena de Zelto: ";

// The password, first source that gives one: one line of standard input (--password-stdin,
// trailing CR/LF removed, other blanks kept), --password, ZELTO_PASSWORD, a prompt without
// echo. Reads the options "password_stdin" and "password". May be empty.
std::string _password(const ParsedArgs& args);

// Prompts on the controlling terminal with echo off, restoring the terminal on every way out
// (Ctrl+C, SIGTERM and SIGHUP included). Without a terminal, reads a line of standard input.
std::string prompt_without_echo(const std::string& prompt);

// Yes without asking when `assume_yes`; otherwise prints the question and " [s/N]: " and reads
// one line: "s", "si", "sí", "y", "yes" (any case) are yes; anything else, EOF included, is no.
bool _confirm(const std::string& question, bool assume_yes);

}  // namespace zelto
