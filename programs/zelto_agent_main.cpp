/*
 * Hands the whole command line, unchanged, to zelto::dispatch and exits with the status it
 * returns.
 */
#include "core/zelto_agent.h"

int main(int argc, char** argv) { return zelto::dispatch(argc, argv); }
