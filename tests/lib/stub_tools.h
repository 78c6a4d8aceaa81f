// The stand-ins for systemctl, journalctl, launchctl and schtasks (tests/stubs) put
// first on PATH for a test's life, with their own state folder and pretend root.
// Header-only: it needs OVRIN_SOURCE_DIR, which each unit test program defines.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/text.h"
#include "lib/testutil.h"

namespace ovrin::testing {

class StubTools {
public:
    explicit StubTools(bool systemd_running = true)
        : path_env_("PATH", (stubs_dir().string() + ":" + current_path()).c_str()),
          state_env_("OVRIN_STUB_DIR", (dir_.path() / "state").c_str()),
          root_env_("OVRIN_STUB_ROOT", (dir_.path() / "root").c_str()) {
        fs::create_directories(root());
        set_systemd(systemd_running);
    }

    static fs::path stubs_dir() { return fs::path(OVRIN_SOURCE_DIR) / "tests" / "stubs"; }
    fs::path state() const { return dir_.path() / "state"; }
    fs::path root() const { return dir_.path() / "root"; }

    // systemd counts as running while <root>/run/systemd/system exists.
    void set_systemd(bool running) const {
        fs::path p = root() / "run" / "systemd" / "system";
        if (running) fs::create_directories(p);
        else fs::remove_all(p);
    }

    // Every recorded call of `tool` (all tools when empty), each as its argv.
    std::vector<std::vector<std::string>> calls(const std::string& tool = "") const {
        std::vector<std::vector<std::string>> out;
        std::ifstream in(state() / "calls.log");
        for (std::string line; std::getline(in, line);) {
            auto argv = base::split(line, '\t');
            if (tool.empty() || (!argv.empty() && argv[0] == tool)) out.push_back(argv);
        }
        return out;
    }
    void clear_calls() const { fs::remove(state() / "calls.log"); }

    // The next `tool verb` calls fail with `text` on standard error and status `rc`.
    void fail(const std::string& tool, const std::string& verb, const std::string& text, int rc = 1) const {
        fs::create_directories(state() / "fail");
        std::ofstream(state() / "fail" / (tool + "-" + verb)) << text;
        std::ofstream(state() / "fail" / (tool + "-" + verb + ".rc")) << rc;
    }

    // Unit states as the systemctl stand-in keeps them (full names, "x.service").
    void set_unit(const std::string& unit, bool active, bool enabled) const {
        mark("active", unit, active);
        mark("enabled", unit, enabled);
    }
    bool active(const std::string& unit) const { return fs::exists(state() / "systemd" / "active" / unit); }
    bool enabled(const std::string& unit) const { return fs::exists(state() / "systemd" / "enabled" / unit); }

    void set_journal(const std::string& text) const {
        fs::create_directories(state());
        std::ofstream(state() / "journal.log") << text;
    }

private:
    static std::string current_path() {
        const char* p = std::getenv("PATH");
        return p ? p : "/usr/bin:/bin";
    }
    void mark(const std::string& kind, const std::string& unit, bool on) const {
        fs::path d = state() / "systemd" / kind;
        fs::create_directories(d);
        if (on) std::ofstream(d / unit).flush();
        else fs::remove(d / unit);
    }

    TempDir dir_;
    ScopedEnv path_env_, state_env_, root_env_;
};

}  // namespace ovrin::testing
