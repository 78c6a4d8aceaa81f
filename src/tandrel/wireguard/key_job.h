// `wg genkey` or `wg pubkey` started now and read when the key is needed, so
// the tool runs while the caller goes on; without `wg` the key is computed here
// at once, as genkey() and pubkey() do. A tool that could not be started is
// reported when its key is asked for, in the place the key is needed.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/process.h"

namespace ovrin::tandrel::wireguard {

class KeyJob {
public:
    static KeyJob genkey();
    static KeyJob pubkey(const std::string& private_key);
    // The key; throws what making it failed with (WgProcessError for a tool
    // that exited non-zero).
    std::string get();

private:
    void start(std::vector<std::string> args, const std::optional<std::string>& input);
    void compute(const std::function<std::string()>& make);
    void fail(const std::exception& e);

    std::vector<std::string> args_;
    base::StartedTool tool_;
    std::optional<std::string> ready_;
    std::string failure_;
};

}  // namespace ovrin::tandrel::wireguard
