// Runs the desktop application's agent controller for integration tests, as
// the main window would: sign in, register this machine, start, read the status
// record and client rows, drain the activity lines, stop.
//   agent_driver CONFIG_INI TEXTS_DIR     (OVRIN_EMAIL, OVRIN_PASSWORD)
// One command per line on standard input, one JSON line answered on standard
// output: login | link | start | status | clients | lines | recheck | stop | quit.
// The log goes to standard error.
#include <iostream>
#include <memory>
#include <string>

#include "shell/auth/client.h"
#include "shell/config.h"
#include "shell/i18n.h"
#include "integration/agent.h"

using namespace ovrin;
using ojson = nlohmann::ordered_json;

namespace {

std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

ojson lines_answer(const std::vector<std::string>& lines) { return ojson{{"lines", lines}}; }

struct Driver {
    shell::Config config;
    std::shared_ptr<auth::AuthClient> client;
    std::unique_ptr<integration::AgentController> agent;

    integration::AgentController& controller() {
        if (!agent) throw std::runtime_error("login first");
        return *agent;
    }

    ojson run(const std::string& command) {
        if (command == "login") {
            client = std::make_shared<auth::AuthClient>(config);
            ojson user = client->login(env("OVRIN_EMAIL"), env("OVRIN_PASSWORD"));
            // The main window builds its controller with the signed-in client.
            agent = std::make_unique<integration::AgentController>(config, client);
            return {{"ok", true}, {"user", user}};
        }
        if (command == "link") {
            auto& a = controller();
            return {{"record", client->register_device(a.device_info(), true)}};
        }
        if (command == "start") {
            auto& a = controller();
            ojson record = client->fetch_provisioning(a.device_id(), static_cast<int>(config.listen_port()));
            return lines_answer(a.start(record));
        }
        if (command == "status") return controller().status().to_json();
        if (command == "clients") {
            ojson rows = ojson::array();
            for (const auto& row : controller().clients()) rows.push_back(row.to_json());
            return {{"clients", rows}};
        }
        if (command == "lines") return lines_answer(controller().relay_lines().drain());
        if (command == "recheck") return lines_answer(controller().recheck_network());
        if (command == "stop") {
            controller().stop();
            return {{"ok", true}};
        }
        throw std::runtime_error("unknown command: " + command);
    }
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: agent_driver CONFIG_INI TEXTS_DIR\n";
        return 2;
    }
    shell::i18n::set_texts_dir(argv[2]);
    Driver driver{shell::Config(std::filesystem::path(argv[1])), nullptr, nullptr};
    for (std::string command; std::getline(std::cin, command);) {
        if (command == "quit") break;
        ojson answer;
        try {
            answer = driver.run(command);
        } catch (const std::exception& e) {
            answer = {{"error", e.what()}};
        }
        std::cout << answer.dump() << std::endl;
    }
    driver.agent.reset();
    return 0;
}
