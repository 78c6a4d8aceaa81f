// Cost of one system_info() call (address given, so no lookup) and of one
// link_info() reading on this machine.
#include <chrono>
#include <cstdio>

#include "tandrel/system/netinfo.h"
#include "tandrel/system/sysinfo.h"

namespace {

template <class F>
double micros_per_call(int rounds, F f) {
    f();  // warm caches and the processor-use baseline
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < rounds; ++i) f();
    auto dt = std::chrono::steady_clock::now() - t0;
    return std::chrono::duration<double, std::micro>(dt).count() / rounds;
}

}  // namespace

int main() {
    using namespace ovrin::tandrel;
    const int sys_rounds = 2000, link_rounds = 50;
    size_t sink = 0;
    double sys = micros_per_call(sys_rounds, [&] { sink += sysinfo::system_info(std::string("192.0.2.1")).size(); });
    double link = micros_per_call(link_rounds, [&] { sink += netinfo::to_json(netinfo::link_info()).size(); });
    std::printf("system_info (no address lookup): %.1f us per call (%d calls)\n", sys, sys_rounds);
    std::printf("link_info: %.1f us per call (%d calls, starts `ip`)\n", link, link_rounds);
    std::printf("last link record: %s\n", netinfo::to_json(netinfo::link_info()).dump().c_str());
    return sink == 0;
}
