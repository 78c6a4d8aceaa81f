// The command channel: the backend sends the actions that users start from the
// service's web and mobile views (create or delete a client, deliver a client's
// configuration, open or close a router port, relay and plan changes); each is
// carried out here and reported back through a form post. Also the client
// synchronisation that makes this machine's clients exactly the account's list.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tandrel/websocket/notify.h"

namespace ovrin::tandrel::websocket {

inline constexpr std::size_t HISTORY_SIZE = 50;
inline constexpr int DEFAULT_DAYS = 365;
// Frames nested deeper than this are refused as not being JSON.
inline constexpr int MAX_NESTING = 256;

// The command carried by one incoming frame: its `message` object. Frames that
// are not JSON are logged and give nothing; other shapes give nothing silently.
std::optional<ojson> parse_command(const std::string& frame);

// Runs the command's handler; "OK", "ERROR" or "IGNORED". Never throws.
std::string handle_message(NotifyContext& ctx, const ojson& cmd);

std::string cmd_add(NotifyContext& ctx, const ojson& cmd);
std::string cmd_delete(NotifyContext& ctx, const ojson& cmd);
std::string cmd_cert(NotifyContext& ctx, const ojson& cmd);
std::string cmd_port(NotifyContext& ctx, const ojson& cmd);
std::string cmd_url(NotifyContext& ctx, const ojson& cmd);
std::string cmd_relay(NotifyContext& ctx, const ojson& cmd);
std::string cmd_plan(NotifyContext& ctx, const ojson& cmd);

bool sirviendo(NotifyContext& ctx);
// A configuration file for `name` that pairs with its peer (recreating the client when it does not).
fs::path conf_al_dia(NotifyContext& ctx, const std::string& name);

// What a rebuild of the clients did, and its lines for the caller to show.
struct ClientSync {
    std::vector<std::string> lines;
    std::vector<std::string> kept;     // key pair kept: file and peer agreed
    std::vector<std::string> renewed;  // on this machine but broken: made again with new keys
    std::vector<std::string> created;  // not on this machine before
    std::vector<std::string> removed;  // not in the account's list
    bool stopped = false;              // asked to stop before every client was done
};

// Asked between clients whether the rebuild must end now (the program is
// quitting or the user signs out); a client in progress is always finished.
using StopAsked = std::function<bool()>;

// Makes this machine's clients the account's `names` (absent: not known,
// nothing touched): clients not in the list are deleted, a client whose file
// and peer agree keeps its keys, and only missing or broken ones are made
// (again). With the server up every listed client's config is uploaded. A
// rebuild stopped half-way leaves every client whole: those not reached are
// made by the next one.
ClientSync rehacer_clientes(NotifyContext& ctx, const std::optional<std::vector<std::string>>& names,
                            const std::string& vpn_name = "", const StopAsked& stop_asked = {});
// Client files whose client is not in `names`; only a client folder inside the
// data directory is considered (a PiVPN folder holds files we did not make).
std::vector<fs::path> _confs_huerfanas(NotifyContext& ctx, const std::vector<std::string>& names);

// Runs until cancelled.
boost::asio::awaitable<void> command_loop(ContextPtr ctx);

}  // namespace ovrin::tandrel::websocket
