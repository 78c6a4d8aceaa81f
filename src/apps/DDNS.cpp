/*
 * Hands the command line to DDNS::main_cli and exits with its result.
 */
#include "tandrel/DDNS/main.h"

int main(int argc, char** argv) { return ovrin::tandrel::DDNS::main_cli(argc, argv); }
