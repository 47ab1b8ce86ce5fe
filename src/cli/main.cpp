// veldari-detect: the detector over one folder from the command line.
#include "cli/run.hpp"

int main(int argc, char** argv) { return veldari::cli::cli_main(argc, argv); }
