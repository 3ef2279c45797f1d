// holvane-e2e: the end-to-end test's build of the program, the real program with the probe passed
// to the shell.
#include "probe.hpp"
#include "program.hpp"

int main(int argc, char** argv) { return holvane::run_program(argc, argv, holvane_e2e::probe_setup); }
