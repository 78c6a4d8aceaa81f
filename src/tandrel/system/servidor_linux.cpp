#include "tandrel/system/servidor_linux.h"

#include <system_error>

#include "base/files.h"
#include "base/files_os.h"
#include "base/platform.h"
#include "base/text.h"
#include "tandrel/wireguard/address_pool.h"
#include "tandrel/wireguard/keys.h"

namespace ovrin::tandrel::servidor_linux {

namespace fs = std::filesystem;

namespace {

// Created new: a .conf that shows up between the existence test and here is
// someone else's and must not be overwritten. Owner-only from the first byte:
// it holds the key. A half-written file is removed, or it would pass for an
// existing server next time.
void create_exclusive(const fs::path& path, const std::string& content) {
    base::os::write_new_file(path, content, base::FileMode::Secret, base::Flush::Yes);
}

fs::path marker(const Settings& settings) { return settings.data_dir() / NOTA_CREADO; }


}  // namespace

bool es_linux_nativo(const Settings& settings) { return base::is_linux() && settings.wg_backend() == "native"; }

std::string contenido_servidor(const std::string& private_key, int port, const std::string& address) {
    // No outgoing interface in the NAT rule: a board that moves from cable to
    // Wi-Fi, or a VPS whose interface is ens3, must keep masquerading.
    std::string net = wireguard::network_of(address);
    std::string nat = "POSTROUTING -s " + net + " ! -d " + net + " -j MASQUERADE";
    return "[Interface]\n"
           "PrivateKey = " + private_key + "\n"
           "Address = " + address + "\n"
           "ListenPort = " + std::to_string(port) + "\n"
           "PostUp = sysctl -q -w net.ipv4.ip_forward=1; iptables -t nat -A " + nat +
           "; iptables -A FORWARD -i %i -j ACCEPT; iptables -A FORWARD -o %i -j ACCEPT\n"
           "PostDown = iptables -t nat -D " + nat +
           "; iptables -D FORWARD -i %i -j ACCEPT; iptables -D FORWARD -o %i -j ACCEPT\n";
}

std::vector<std::string> crear_servidor_si_falta(const Settings& settings, int port) {
    if (!es_linux_nativo(settings)) return {};
    fs::path conf = settings.server_conf();
    if (fs::exists(conf))  // an earlier installation's, or hand-tuned: leave it be
        return {base::format_named("WireGuard server: using the existing one in {conf}.", {{"conf", conf.string()}})};

    std::string key = wireguard::genkey();
    if (conf.has_parent_path()) fs::create_directories(conf.parent_path());
    create_exclusive(conf, contenido_servidor(key, port));
    try {
        fs::create_directories(settings.data_dir());
        base::write_atomic(marker(settings), conf.string());
    } catch (const std::exception&) {
        // without the marker the .conf counts as hand-made and survives removal
    }
    return {"WireGuard server created in " + conf.string() + " (network " + wireguard::network_of(RED) + ", port " +
            std::to_string(port) + "/udp)."};
}

bool borrar_servidor_si_es_nuestro(const Settings& settings) {
    try {
        auto text = base::read_text(marker(settings));
        if (!text) return false;
        fs::path conf = settings.server_conf();
        if (base::trim(*text) != conf.string() || !fs::exists(conf)) return false;
        return fs::remove(conf);
    } catch (const std::exception&) {
        return false;
    }
}

std::optional<std::string> unidad_tunel(const Settings& settings) {
    if (!es_linux_nativo(settings)) return std::nullopt;
    fs::path conf = settings.server_conf().lexically_normal();
    std::string iface = settings.wg_interface();
    // wg-quick@X reads /etc/wireguard/X.conf and nothing else
    if (conf.parent_path() != fs::path(WG_ETC) || conf.filename() != iface + ".conf") return std::nullopt;
    return "wg-quick@" + iface;
}

}  // namespace ovrin::tandrel::servidor_linux
