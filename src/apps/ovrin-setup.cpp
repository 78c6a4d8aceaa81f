/*
 * Hands the command line to the setup program and returns its status.
 */
#include "tandrel/cli/setup_cli.h"

int main(int argc, char** argv) { return ovrin::tandrel::setup_cli::main_cli(argc, argv); }
