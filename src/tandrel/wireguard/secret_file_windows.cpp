// Secret files for `wg.exe` on Windows: a file of a random name in the temp
// folder, created new with the folder's inherited access list (the service's
// own temp folder lets no other user read what it creates), removed when the
// object goes.
#ifdef _WIN32

#include "tandrel/wireguard/secret_file.h"

#include <cstdio>
#include <random>
#include <system_error>

#include "base/files.h"
#include "base/files_os.h"

namespace ovrin::tandrel::wireguard {

SecretTempFile::SecretTempFile(const std::string& prefix, const std::string& suffix, const std::string& content) {
    std::random_device random;
    for (int attempt = 1;; ++attempt) {
        char name[17];
        std::snprintf(name, sizeof name, "%08x%08x", random(), random());
        const base::fs::path path = base::fs::temp_directory_path() / base::utf8_path(prefix + name + suffix);
        try {
            base::os::write_new_file(path, content, base::FileMode::Secret, base::Flush::No);
            path_ = base::path_utf8(path);
            return;
        } catch (const std::system_error&) {
            if (attempt == 4) throw;  // not a name taken by chance
        }
    }
}

SecretTempFile::~SecretTempFile() { base::os::remove_file(base::utf8_path(path_)); }

}  // namespace ovrin::tandrel::wireguard

#endif
