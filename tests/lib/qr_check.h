// What the QR tests and the screenshot program share: client configurations of
// two sizes, and the reader that proves an image holds one (zbarimg, from
// Debian's zbar-tools). Header-only, so the screenshot program needs no test library.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "base/process.h"

namespace ovrin::testing {

// A client file as the native backend writes it.
inline constexpr char SHORT_CONF[] =
    "[Interface]\n"
    "PrivateKey = ePRzJ3dMgdpWX3VFrgHSqhmBpeN4LDr2Yv8mXnh5HEc=\n"
    "Address = 10.8.0.2/24\n"
    "DNS = 1.1.1.1, 8.8.8.8\n"
    "\n"
    "[Peer]\n"
    "PublicKey = HIgo9xNzJMWLKASShiTqIybxZ0U3wGLiUeJ1PKf8ykw=\n"
    "PresharedKey = FpCyhws9cxwWoV4xELtfJvjJN+zQVRPISllRWgeopVE=\n"
    "Endpoint = 203.0.113.7:51820\n"
    "AllowedIPs = 0.0.0.0/0, ::/0\n"
    "PersistentKeepalive = 25\n";

// A relayed client with IPv6 and a long split-tunnel route list, as a hand-edited
// file can have: far past what fits an 80-column terminal.
inline constexpr char LONG_CONF[] =
    "[Interface]\n"
    "PrivateKey = 8EJlYxLXHQUxXyBXeXuiJ0ZdQaMkNnAH3Z1W4Pzxr3o=\n"
    "Address = 10.8.0.37/24, fd42:42:42::37/64\n"
    "DNS = 10.8.0.1, fd42:42:42::1, 9.9.9.9, 149.112.112.112\n"
    "MTU = 1380\n"
    "\n"
    "[Peer]\n"
    "PublicKey = HIgo9xNzJMWLKASShiTqIybxZ0U3wGLiUeJ1PKf8ykw=\n"
    "PresharedKey = qvT3h2p4m1Yc5oC8b0N7rXsJdKlWfZaEgUiOyBnMxQk=\n"
    "Endpoint = relay-eu-west-3.servers.ovrin.example:47211\n"
    "AllowedIPs = 10.8.0.0/24, 192.168.1.0/24, 192.168.2.0/24, 192.168.10.0/24, 172.16.0.0/12, "
    "100.64.0.0/10, 198.51.100.0/24, 203.0.113.0/24, 185.199.108.0/22, 140.82.112.0/20, "
    "151.101.0.0/16, 104.16.0.0/13, 162.158.0.0/15, 2001:db8::/32, fd00::/8, 2606:4700::/32, "
    "2a00:1450::/32, 2620:fe::/48\n"
    "PersistentKeepalive = 25\n";

// The data of the QR code zbarimg finds in the image, byte for byte (no
// character set guessed, no line end added); nothing when it finds none.
inline std::optional<std::string> decode_qr(const std::filesystem::path& image) {
    base::RunResult r = base::run({"zbarimg", "--quiet", "--raw", "--nodbus", "-Sdisable", "-Sqrcode.enable",
                                   "-Sbinary", image.string()},
                                  std::chrono::seconds(120));
    if (!r.ok()) return std::nullopt;
    return r.out;
}

}  // namespace ovrin::testing
