// The `DDNS` command: reads the DDNS configuration file, builds the update
// request once and keeps the dynamic DNS name on the router's WAN address,
// checking every two minutes until interrupted.
#pragma once

namespace ovrin::tandrel::DDNS {

int main_cli(int argc, char** argv);

}  // namespace ovrin::tandrel::DDNS
