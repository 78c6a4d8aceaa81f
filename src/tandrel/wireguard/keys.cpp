/*
 * Makes WireGuard keys and runs the wg tool. genkey and pubkey use wg when find_wg locates it and
 * otherwise compute the same kind of key with the system's random source and OpenSSL; genpsk does
 * without the tool in either case. run_wg and start_wg build their command in wg_command, the
 * first waiting for the result and the second handing back the running tool. Keys travel as base64
 * text and are raw 32-byte arrays only inside the helpers.
 */
#include "tandrel/wireguard/keys.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <system_error>

#if defined(__linux__)
#include <sys/random.h>
#elif defined(__APPLE__)
#include <stdlib.h>
#endif

#include "base/platform.h"
#include "base/text.h"
#include "tandrel/settings/config.h"

namespace ovrin::tandrel::wireguard {

namespace {

using Raw = std::array<unsigned char, 32>;

// 32 bytes become 44 characters, and EVP_EncodeBlock adds a terminating NUL, hence the 45-byte
// buffer. n does not count the NUL.
std::string b64encode(const Raw& raw) {
    std::array<unsigned char, 45> out{};
    int n = EVP_EncodeBlock(out.data(), raw.data(), static_cast<int>(raw.size()));
    return std::string(reinterpret_cast<const char*>(out.data()), static_cast<size_t>(n));
}

Raw b64decode_key(const std::string& text) {
    std::string s = base::trim(text);
    // 32 bytes are exactly 44 characters with one '=' of padding.
    if (s.size() != 44 || s[43] != '=' || s[42] == '=')
        throw std::invalid_argument("la clave no son 32 bytes en base64");
    std::array<unsigned char, 33> out{};
    // EVP_DecodeBlock counts the padding as a zero byte: 44 characters give 44 / 4 * 3 = 33, of
    // which the first 32 are the key. Characters outside base64 make it return -1.
    int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(s.data()), static_cast<int>(s.size()));
    if (n != 33) throw std::invalid_argument("la clave no son 32 bytes en base64");
    Raw raw{};
    std::copy_n(out.begin(), 32, raw.begin());
    return raw;
}

struct PkeyFree {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

[[noreturn]] void openssl_failed(const char* what) { throw std::runtime_error(std::string("OpenSSL: ") + what); }

void os_random(unsigned char* buf, size_t len) {
#if defined(__linux__)
    size_t done = 0;
    while (done < len) {
        // getrandom may deliver fewer bytes than asked for, so the loop goes on from `done`; a
        // call interrupted by a signal is repeated.
        ssize_t n = ::getrandom(buf + done, len - done, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::generic_category(), "getrandom");
        }
        done += static_cast<size_t>(n);
    }
#elif defined(__APPLE__)
    ::arc4random_buf(buf, len);
#else
    if (RAND_priv_bytes(buf, static_cast<int>(len)) != 1) openssl_failed("RAND_priv_bytes");
#endif
}

}  // namespace

const std::vector<fs::path> WG_MAC_DIRS{"/opt/homebrew/bin", "/usr/local/bin", "/opt/local/bin"};

std::vector<fs::path> wg_windows_dirs() {
    const char* pf = std::getenv("ProgramFiles");
    // An empty variable counts as unset. The fixed folder is searched as well, so an unusual
    // ProgramFiles does not hide a standard install.
    std::string base = pf && *pf ? pf : "C:\\Program Files";
    return {fs::path(base + "\\WireGuard"), fs::path("C:\\Program Files\\WireGuard")};
}

unsigned long no_window_flag() { return base::is_windows() ? 134217728UL : 0UL; }

WgNotFoundError::WgNotFoundError() : std::runtime_error("No se encontro la herramienta 'wg' de WireGuard.") {}

// The base class is initialized before the members, so the message reads args and result before
// they are moved from. It quotes stderr, or stdout when stderr is empty.
WgProcessError::WgProcessError(std::vector<std::string> args, base::RunResult result)
    : std::runtime_error("wg " + base::join(args, " ") + " exited with " + std::to_string(result.code) + ": " +
                         base::trim(result.err.empty() ? result.out : result.err)),
      args_(std::move(args)),
      result_(std::move(result)) {}

std::optional<fs::path> find_wg() {
    std::vector<fs::path> extra;
    if (base::is_windows()) extra = wg_windows_dirs();
    else if (base::is_mac()) extra = WG_MAC_DIRS;
    return config::find_executable("wg", extra);
}

namespace {

// Throws WgNotFoundError when there is no wg. The lookup is repeated for each command, so an
// earlier find_wg by the caller does not rule that out.
base::Command wg_command(const std::vector<std::string>& args, const std::optional<std::string>& input) {
    auto wg = find_wg();
    if (!wg) throw WgNotFoundError();
    base::Command cmd;
    cmd.argv.reserve(args.size() + 1);
    cmd.argv.push_back(wg->string());
    cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
    cmd.input = input;
    cmd.timeout = std::chrono::seconds(30);
    return cmd;
}

}  // namespace

base::StartedTool start_wg(const std::vector<std::string>& args, const std::optional<std::string>& input) {
    return base::start(wg_command(args, input));
}

// With `check` false a non-zero exit is not an error here, and the caller has to look at the
// result itself.
base::RunResult run_wg(const std::vector<std::string>& args, const std::optional<std::string>& input, bool check) {
    base::RunResult r = base::run(wg_command(args, input));
    if (check && !r.ok()) throw WgProcessError(args, std::move(r));
    return r;
}

std::string x25519_private_key() {
    Raw raw{};
    os_random(raw.data(), raw.size());
    // The clamping WireGuard applies, so the text equals what `wg genkey` would print.
    raw[0] &= 248;
    // These two steps leave the last byte between 64 and 127: 0x9A becomes 0x1A, then 0x5A.
    raw[31] &= 127;
    raw[31] |= 64;
    return b64encode(raw);
}

std::string x25519_public_key(const std::string& private_key) {
    Raw priv = b64decode_key(private_key);
    Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv.data(), priv.size()));
    // Wiped before the check below, so the raw key is also cleared when that throws; OpenSSL holds
    // its own copy by now.
    OPENSSL_cleanse(priv.data(), priv.size());
    if (!key) openssl_failed("EVP_PKEY_new_raw_private_key");
    Raw pub{};
    // Goes in as the buffer's capacity and comes back as the number of bytes written.
    size_t len = pub.size();
    if (EVP_PKEY_get_raw_public_key(key.get(), pub.data(), &len) != 1 || len != pub.size())
        openssl_failed("EVP_PKEY_get_raw_public_key");
    return b64encode(pub);
}

std::string genkey() {
    if (find_wg()) return base::trim(run_wg({"genkey"}).out);
    return x25519_private_key();
}

std::string pubkey(const std::string& private_key) {
    // The private key goes through stdin, not through the arguments, which other processes could
    // list and WgProcessError puts in its message.
    if (find_wg()) return base::trim(run_wg({"pubkey"}, private_key + "\n").out);
    return x25519_public_key(private_key);
}

// Not clamped: a preshared key is a plain 32-byte symmetric secret, not an X25519 scalar.
std::string genpsk() {
    Raw raw{};
    os_random(raw.data(), raw.size());
    std::string out = b64encode(raw);
    OPENSSL_cleanse(raw.data(), raw.size());
    return out;
}

}  // namespace ovrin::tandrel::wireguard
