#include "tandrel/settings/data_folder.h"

#include "base/platform.h"
#include "base/text.h"

namespace ovrin::tandrel {

namespace fs = std::filesystem;

namespace {

struct Parts {
    size_t count = 0;  // the root counts as one
    std::string last;
};

// Python's PurePath.parts, as far as this test needs it: "C:\", "\\host\share\"
// and "/" are one part each.
Parts parts_of(const std::string& p) {
    bool windows = base::is_windows();
    auto sep = [&](char c) { return c == '/' || (windows && c == '\\'); };
    Parts r;
    size_t i = 0;
    bool drive = p.size() >= 2 && p[1] == ':' && ((p[0] >= 'A' && p[0] <= 'Z') || (p[0] >= 'a' && p[0] <= 'z'));
    if (windows && drive) {
        i = 2;
        if (i < p.size() && sep(p[i])) ++i;
        r.count = 1;
    } else if (windows && p.size() >= 2 && sep(p[0]) && sep(p[1])) {
        // \\host\share\ is the root of a network path
        i = 2;
        for (int names = 0; names < 2 && i < p.size(); ++names) {
            while (i < p.size() && !sep(p[i])) ++i;
            if (i < p.size()) ++i;
        }
        r.count = 1;
    } else if (!p.empty() && sep(p[0])) {
        r.count = 1;
    }
    std::string part;
    for (; i <= p.size(); ++i) {
        if (i == p.size() || sep(p[i])) {
            if (!part.empty() && part != ".") {
                ++r.count;
                r.last = part;
            }
            part.clear();
        } else {
            part += p[i];
        }
    }
    return r;
}

fs::path resolved(const fs::path& dir, std::error_code& ec) {
    fs::path abs = fs::absolute(dir, ec);
    if (ec) return {};
    return fs::weakly_canonical(abs, ec);
}

}  // namespace

bool path_is_safe_to_delete(const std::string& path) {
    Parts p = parts_of(path);
    return base::lower(p.last) == "ovrin" && p.count > 2;
}

bool carpeta_segura(const fs::path& dir) {
    // The configured name and the folder it leads to must both pass: a link named
    // ovrin that leads to /usr/lib would otherwise take /usr/lib with it.
    if (base::lower(parts_of(dir.string()).last) != "ovrin") return false;
    std::error_code ec;
    fs::path target = resolved(dir, ec);
    return !ec && path_is_safe_to_delete(target.string());
}

bool delete_data_folder(const fs::path& dir) {
    if (!carpeta_segura(dir)) return false;
    std::error_code ec;
    fs::path target = resolved(dir, ec);
    if (ec) return false;
    fs::remove_all(target, ec);
    if (fs::is_symlink(dir, ec)) fs::remove(dir, ec);
    return true;
}

}  // namespace ovrin::tandrel
