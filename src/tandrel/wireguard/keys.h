// WireGuard keys and the `wg` tool. Keys are X25519, carried as the 44-character
// base64 text that WireGuard prints and writes in its .conf files. When `wg` is
// installed it makes the keys; otherwise they are computed here with OpenSSL,
// which gives the same public key for the same private key.
#pragma once

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/process.h"

namespace ovrin::tandrel::wireguard {

namespace fs = std::filesystem;

// Where WireGuard for Windows and Homebrew/MacPorts put `wg` when it is not on PATH.
std::vector<fs::path> wg_windows_dirs();
extern const std::vector<fs::path> WG_MAC_DIRS;
// Process-creation flag that keeps a console window from flashing up on Windows.
unsigned long no_window_flag();

// `wg` is not installed.
class WgNotFoundError : public std::runtime_error {
public:
    WgNotFoundError();
};

// `wg` ran and exited with a non-zero code.
class WgProcessError : public std::runtime_error {
public:
    WgProcessError(std::vector<std::string> args, base::RunResult result);
    const std::vector<std::string>& args() const { return args_; }
    const base::RunResult& result() const { return result_; }

private:
    std::vector<std::string> args_;
    base::RunResult result_;
};

// Full path of `wg`, looked up again on every call.
std::optional<fs::path> find_wg();

// Runs `wg <args>`; throws WgNotFoundError without the tool and, when `check`
// is set, WgProcessError on a non-zero exit.
base::RunResult run_wg(const std::vector<std::string>& args, const std::optional<std::string>& input = std::nullopt,
                       bool check = true);
// Starts `wg <args>` and returns while it runs (base::start); throws
// WgNotFoundError without the tool. The exit code is the caller's to check.
base::StartedTool start_wg(const std::vector<std::string>& args,
                           const std::optional<std::string>& input = std::nullopt);

std::string genkey();
// Throws std::invalid_argument when `private_key` is not 32 bytes of base64
// (only when computing it here; `wg pubkey` reports its own error).
std::string pubkey(const std::string& private_key);
// 32 bytes from the system's random source; `wg genpsk` is never needed.
std::string genpsk();

// The OpenSSL side alone, for callers that must never use the tool.
std::string x25519_private_key();
std::string x25519_public_key(const std::string& private_key);

}  // namespace ovrin::tandrel::wireguard
