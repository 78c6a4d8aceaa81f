/*
 * Hands the command line to websocket::main_cli and exits with its result.
 */
#include "tandrel/websocket/main.h"

int main(int argc, char** argv) { return ovrin::tandrel::websocket::main_cli(argc, argv); }
