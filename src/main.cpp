// The executable holvane: the program as shipped, with the setup left as the shell makes it.
#include "program.hpp"

int main(int argc, char** argv) { return holvane::run_program(argc, argv, {}); }
