// A machine for the server managers: config.ini with its data folder in a temp
// dir, a PATH holding only the tools a test says are installed, system folders
// under a temp root, and a scripted runner answering every command.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <initializer_list>
#include <set>
#include <string>
#include <vector>

#include "base/platform.h"
#include "base/process.h"
#include "base/text.h"
#include "shell/host_paths.h"
#include "shell/i18n.h"
#include "lib/testutil.h"
#include "shell/wireguard/linux.h"

namespace ovrin::wireguard::test {

namespace fs = std::filesystem;
using Argv = std::vector<std::string>;

inline base::RunResult ok(std::string out = "") { return {0, std::move(out), "", false}; }
inline base::RunResult fails(int code, std::string out, std::string err) {
    return {code, std::move(out), std::move(err), false};
}

// A manager whose administrator rights a test decides.
template <class Manager>
class Rights : public Manager {
public:
    using Manager::Manager;
    bool admin = true;

protected:
    bool has_admin_rights() const override { return admin; }
};

// iptables as far as -C and -A go: rules kept per table, some refused.
class FakeIptables {
public:
    std::set<std::string> rules;
    std::set<std::string> refused;  // rules whose -A fails
    int appends = 0;

    base::RunResult operator()(const base::Command& c) {
        Argv a(c.argv.begin() + 1, c.argv.end());
        std::string table = "filter";
        if (a.size() >= 2 && a[0] == "-t") {
            table = a[1];
            a.erase(a.begin(), a.begin() + 2);
        }
        std::string op = a.empty() ? "" : a[0];
        std::string rule = table + ": " + base::join(Argv(a.begin() + 1, a.end()), " ");
        if (op == "-C") return rules.count(rule) ? ok() : fails(1, "", "iptables: Bad rule (does a matching rule exist in that chain?).\n");
        if (op == "-A") {
            ++appends;
            if (refused.count(rule)) return fails(1, "", "iptables: No chain/target/match by that name.\n");
            rules.insert(rule);
            return ok();
        }
        return fails(2, "", "unexpected iptables call\n");
    }
};

class Machine : public ::testing::Test {
protected:
    void SetUp() override {
        shell::i18n::reset_for_tests();
        shell::i18n::set_texts_dir(fs::path(OVRIN_SOURCE_DIR) / "assets" / "i18n");
        fs::create_directories(tmp / "bin");
    }
    void TearDown() override { shell::i18n::reset_for_tests(); }

    // Puts empty executables of these names on PATH.
    void installed(std::initializer_list<const char*> tools) const {
        for (const char* t : tools) {
            fs::path p = tmp / "bin" / t;
            std::ofstream(p) << "#!/bin/sh\nexit 99\n";
            fs::permissions(p, fs::perms::owner_all);
        }
    }
    void uninstalled(const char* tool) const { fs::remove(tmp / "bin" / tool); }

    // config.ini with the data folder in the temp dir; `wireguard` adds lines to its section.
    shell::Config config(const std::string& wireguard = "") const {
        fs::path ini = tmp.write("config.ini", "[agent]\ndata_dir = " + data().string() + "\n[wireguard]\n" + wireguard);
        return shell::Config(ini);
    }
    fs::path data() const { return tmp / "data"; }
    fs::path root() const { return tmp / "root"; }
    fs::path conf() const { return data() / "wg-server.conf"; }
    fs::path etc_link() const { return root() / "etc" / "wireguard" / "wg-server.conf"; }

    // The default route as `ip` prints it (empty: none).
    void default_route(const std::string& line) {
        run.on({"ip", "-o", "route", "show", "default"}, ok(line.empty() ? "" : line + "\n"));
        run.on({"ip", "route", "show", "default"}, ok(line.empty() ? "" : line + " \n"));
    }
    std::vector<Argv> calls_of(const std::string& tool) const {
        std::vector<Argv> out;
        for (auto& c : run.calls())
            if (!c.empty() && c[0] == tool) out.push_back(c);
        return out;
    }

    testing::TempDir tmp;
    testing::ScopedEnv path{"PATH", (tmp / "bin").c_str()};
    shell::ScopedHostPaths host{tmp / "root"};
    base::ScopedPlatform linux{"Linux"};
    base::ScriptedRunner run;
};

}  // namespace ovrin::wireguard::test
