// ovrin: this machine's Ovrin server, from the command line.
#include "tandrel/cli/cli.h"

int main(int argc, char** argv) {
    return ovrin::tandrel::cli::main_cli(argc, argv, ovrin::tandrel::cli::qr_command);
}
