#pragma once
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace zelto {

// A program's entry: takes the arguments after its name, returns the exit status.
using ProgramEntry = std::function<int(const std::vector<std::string>&)>;

// The programs that `zelto-agent <name> [arguments]` runs, by name.
std::map<std::string, ProgramEntry> program_table();

// "uso: zelto-agent {notify|upnp|zelto|zelto-setup} [argumentos]": the names in ascending order.
std::string dispatcher_usage(const std::map<std::string, ProgramEntry>& table);

// Makes the process go by `argv[1]`: the stored program name (parsers use it), the thread name
// that ps and the journal show, and the argument vector shifted in place so that it reads
// "<name> <arguments...>". `argc` shrinks by one. Needs argc >= 2.
void become_program(int& argc, char** argv);

// The process entry: runs the program named by the first argument with the remaining ones.
// No argument, or a name not in the table (exact, case-sensitive): the usage line on the
// error stream and status 2.
int dispatch(int argc, char** argv);

}  // namespace zelto
