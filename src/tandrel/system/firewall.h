// The host firewall: lets the WireGuard UDP port in through the firewall that
// manages this machine (the Windows firewall, ufw or firewalld) with one named
// rule for that port. It never turns a firewall on or off and never touches
// other rules. Results are codes with parameters, so each interface can say
// them in its own language.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

namespace ovrin::tandrel::firewall {

using ojson = nlohmann::ordered_json;

inline constexpr const char* RULE_NAME = "Ovrin WireGuard";
inline constexpr const char* OPEN = "open";
inline constexpr const char* CLOSED = "closed";
inline constexpr const char* NO_FIREWALL = "no_firewall";

struct Result {
    bool changed = false;  // a rule was added
    std::string code;      // none, already, inactive, opened or failed
    ojson params;          // port, proto; plus backend (opened) or error (failed)
};

// "windows", "ufw", "firewalld", or absent when there is none to manage.
std::optional<std::string> backend();

// open, closed or no_firewall (also when there is no firewall at all).
std::string check(int port, const std::string& proto = "udp");

// Adds the rule when the port does not pass yet.
Result allow(int port, const std::string& proto = "udp");

// The English sentence for a result.
std::string describe(const Result& result);

}  // namespace ovrin::tandrel::firewall
