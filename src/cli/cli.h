#pragma once
#include <string>
#include <vector>

#include "common/argparse.h"

namespace zelto {

// Exit codes of the zelto command, so that scripts can chain it.
inline constexpr int OK = 0;
inline constexpr int SIN_VINCULAR = 1;  // not linked to an account
inline constexpr int PARADO = 2;        // linked but not serving
inline constexpr int SIN_SYSTEMD = 3;   // systemd is not in charge here

// The zelto program: takes the arguments after its name, returns the exit status.
// `zelto setup ...` hands everything after "setup" to the setup program before any parsing.
int run_zelto(const std::vector<std::string>& args);

// Its option parser (program name "zelto") with every subcommand and their options.
void declare_zelto_options(ArgumentParser& parser);

}  // namespace zelto
