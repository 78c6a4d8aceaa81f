/*
 * Hands the command line to upnp::main_cli and exits with its result.
 */
#include "tandrel/upnp/main.h"

int main(int argc, char** argv) { return ovrin::tandrel::upnp::main_cli(argc, argv); }
