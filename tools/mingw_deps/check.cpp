// Calls into each library of the Windows dependency prefix (scripts/mingw_deps.sh
// --check links it statically and runs it under Wine): a library that links but
// misbehaves in the Windows build (its assembly, its socket start-up, its parser)
// fails here, before the agent package is built on it.
#include <winsock2.h>

#include <miniupnpc/miniupnpc.h>
#include <natpmp.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <yaml-cpp/yaml.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <utility>

namespace {

std::string hex(const unsigned char* data, std::size_t size) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < size; ++i) {
    out += digits[data[i] >> 4];
    out += digits[data[i] & 15];
  }
  return out;
}

// X25519 public key of a known private key (RFC 7748, section 6.1): the same
// computation as a WireGuard public key, through OpenSSL's assembly.
bool openssl_x25519() {
  const unsigned char priv[32] = {
      0x77, 0x07, 0x6d, 0x0a, 0x73, 0x18, 0xa5, 0x7d, 0x3c, 0x16, 0xc1, 0x72, 0x51, 0xb2, 0x66, 0x45,
      0xdf, 0x4c, 0x2f, 0x87, 0xeb, 0xc0, 0x99, 0x2a, 0xb1, 0x77, 0xfb, 0xa5, 0x1d, 0xb9, 0x2c, 0x2a};
  EVP_PKEY* key = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv, sizeof priv);
  if (key == nullptr) return false;
  unsigned char pub[32];
  std::size_t size = sizeof pub;
  const bool ok = EVP_PKEY_get_raw_public_key(key, pub, &size) == 1 && size == 32 &&
                  hex(pub, size) == "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a";
  EVP_PKEY_free(key);
  return ok;
}

bool openssl_tls() {
  unsigned char random[16] = {};
  if (RAND_bytes(random, sizeof random) != 1) return false;
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (ctx == nullptr) return false;
  const bool ok = SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) == 1;
  SSL_CTX_free(ctx);
  return ok;
}

bool yaml() {
  const YAML::Node doc = YAML::Load("server:\n  port: 51820\n  names: [a, \"b c\"]\n");
  return doc["server"]["port"].as<int>() == 51820 && doc["server"]["names"][1].as<std::string>() == "b c";
}

bool miniupnpc() {
  const char desc[] =
      "<?xml version=\"1.0\"?><root><URLBase>http://127.0.0.1:5000</URLBase><device><serviceList>"
      "<service><serviceType>urn:schemas-upnp-org:service:WANIPConnection:1</serviceType>"
      "<controlURL>/ctl/IPConn</controlURL></service></serviceList></device></root>";
  IGDdatas data;
  std::memset(&data, 0, sizeof data);
  parserootdesc(desc, static_cast<int>(std::strlen(desc)), &data);
  return std::strcmp(data.first.controlurl, "/ctl/IPConn") == 0 &&
         std::strcmp(data.urlbase, "http://127.0.0.1:5000") == 0;
}

// Opens and closes the client's socket towards a loopback gateway: nothing is sent.
bool natpmp() {
  natpmp_t client;
  if (initnatpmp(&client, 1, inet_addr("127.0.0.1")) != 0) return false;
  return closenatpmp(&client) == 0;
}

}  // namespace

int main() {
  WSADATA wsa;
  if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0) return 2;
  const std::array<std::pair<const char*, std::function<bool()>>, 5> checks{{
      {"openssl x25519", openssl_x25519},
      {"openssl tls", openssl_tls},
      {"yaml-cpp", yaml},
      {"miniupnpc", miniupnpc},
      {"libnatpmp", natpmp},
  }};
  int failed = 0;
  for (const auto& [name, check] : checks) {
    const bool ok = check();
    std::printf("%s: %s\n", name, ok ? "ok" : "FAILED");
    failed += ok ? 0 : 1;
  }
  WSACleanup();
  return failed == 0 ? 0 : 1;
}
