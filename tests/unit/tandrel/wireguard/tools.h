// A folder of stand-in executables put first (and alone) on PATH, so the code
// under test finds exactly the tools a case wants; a ScriptedRunner answers for
// them.
#pragma once

#include <sys/stat.h>

#include <initializer_list>
#include <string>

#include "lib/testutil.h"

namespace ovrin::testing {

class FakeTools {
public:
    explicit FakeTools(std::initializer_list<std::string> names) : path_("PATH", dir_.path().c_str()) {
        for (const auto& n : names) add(n);
    }
    fs::path add(const std::string& name) {
        fs::path p = dir_.write(name, "#!/bin/sh\nexit 1\n");
        ::chmod(p.c_str(), 0755);
        return p;
    }
    std::string operator()(const std::string& name) const { return (dir_.path() / name).string(); }
    const fs::path& dir() const { return dir_.path(); }

private:
    TempDir dir_;
    ScopedEnv path_;
};

}  // namespace ovrin::testing
