/*
 * Names the program DDNS, then passes every argument except argv[0] to run_ddns.
 */
#include <string>
#include <vector>

#include "common/argparse.h"
#include "ddns/main.h"

int main(int argc, char** argv) {
  zelto::set_program_name("DDNS");
  return zelto::run_ddns(std::vector<std::string>(argv + 1, argv + argc));
}
