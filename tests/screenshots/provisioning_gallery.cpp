// The questions the main window asks when the backend says this machine is
// not the account's server: register it (the account has no server yet), or
// move the server here from another machine. The window asks them itself, at
// opening, from a stand-in backend's provisioning record.
#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <atomic>
#include <future>
#include <memory>

#include "shell/auth/client.h"
#include "integration/agent.h"
#include "screens.h"
#include "stand_in.h"
#include "ui/main_window.h"
#include "ui/workers.h"
#include "shell/wireguard/base.h"

namespace ovrin::screenshots {

namespace {

const char EMAIL[] = "ana.garcia@example.com";

// WireGuard missing: the opening only logs, so the question is the first thing shown.
class NoWireGuard : public wireguard::BaseManager {
public:
    using BaseManager::BaseManager;
    bool is_installed() override { return false; }
    bool is_running() override { return false; }
};

// WireGuard installed, its tunnel only a flag: the opening makes the server
// configuration and starts it, and standing down after a No stops it again,
// so the declined look shows a machine that could serve but does not.
class QuietWireGuard : public wireguard::BaseManager {
public:
    using BaseManager::BaseManager;
    bool is_installed() override { return true; }
    bool is_running() override { return running_; }
    std::string get_status() override { return running_ ? "interface: wg0" : ""; }
    std::vector<std::string> enable_ip_forwarding() override { return {}; }

protected:
    bool has_admin_rights() const override { return true; }
    void _start_tunnel() override { running_ = true; }
    void _stop_tunnel() override { running_ = false; }

private:
    std::atomic<bool> running_{false};
};

QMessageBox* visible_box(const char* name) {
    for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* box = qobject_cast<QMessageBox*>(w); box && box->isVisible() && box->objectName() == name) return box;
    return nullptr;
}

// A stand-in backend that signs Ana in and answers `record` for provisioning.
StandIn::Handler answers(const QByteArray& record) {
    return [record](const QByteArray& path, const QByteArray&) {
        if (path == "/api/login/")
            return std::optional{std::pair{200, QByteArray(R"({"access": "a", "refresh": "r", "user": {"email": ")") +
                                                    EMAIL + R"(", "services": ["Ovrin"]}})"}};
        if (path.startsWith("/api/ovrin/provisioning/")) return std::optional{std::pair{200, record}};
        return std::optional{std::pair{200, QByteArray("{}")}};
    };
}

// Ana signed in at the stand-in; null when the sign-in did not end.
std::shared_ptr<auth::AuthClient> sign_in(Camera& camera, const shell::Config& config) {
    auto client = std::make_shared<auth::AuthClient>(config);
    // The stand-in answers on this thread, so the sign-in runs beside it.
    auto signed_in = std::async(std::launch::async, [&] { return client->login(EMAIL, "password"); });
    if (!camera.wait_until([&] { return signed_in.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
                           15000, "the sign-in"))
        return nullptr;
    signed_in.get();
    return client;
}

ui::MainWindowParts parts_of(const shell::Config& config, const std::shared_ptr<auth::AuthClient>& client,
                             bool wireguard = false) {
    ui::MainWindowParts parts;
    if (wireguard)
        parts.wg = std::make_shared<QuietWireGuard>(config);
    else
        parts.wg = std::make_shared<NoWireGuard>(config);
    parts.agent = std::make_shared<integration::AgentController>(config, client);
    return parts;
}

// `declined`, when given, is the window's shot after the user said no.
void question(Camera& camera, const char* shot, const char* name, const QByteArray& record,
              const char* declined = nullptr) {
    StandInWorld world(answers(record));
    shell::Config config = world.config();
    auto client = sign_in(camera, config);
    if (!client) return;
    // The declined look is that of a machine with WireGuard: the window would
    // otherwise say it is missing instead of not being the server.
    ui::MainWindowParts parts = parts_of(config, client, declined != nullptr);
    auto wg = parts.wg;
    ui::MainWindow window(config, client, parts);
    window.show();
    QMessageBox* box = nullptr;
    if (!camera.wait_until([&] { return (box = visible_box(name)) != nullptr; }, 60000, name)) return;
    camera.shoot(shot, box);
    box->reject();
    // The declined look once what was started for the server has stopped again;
    // a reading begun before the stop may be painted first.
    if (declined && camera.wait_until([&] { return window.flows().not_server() && !wg->is_running(); }, 60000,
                                      "the declined look")) {
        if (camera.wait_until([&] { window.refresh_status(); return !window.ui().stop->isEnabled(); }, 60000,
                              "the declined look painted"))
            camera.shoot(declined, &window);
    }
    window.hide();
}

// A run without administrator rights: the window that only looks, its
// warning, and the sign-out question, which then only signs out.
void no_rights(Camera& camera) {
    StandInWorld world(answers(R"({"state": "new", "vpn_name": "Casa", "clients": [], "clients_count": 0})"));
    shell::Config config = world.config();
    auto client = sign_in(camera, config);
    if (!client) return;
    ui::MainWindowParts parts = parts_of(config, client);
    parts.has_rights = [] { return false; };
    ui::MainWindow window(config, client, parts);
    window.show();
    window.flows().warn_no_rights();
    QMessageBox* box = nullptr;
    if (!camera.wait_until([&] { return (box = visible_box("noadminWarning")) != nullptr; }, 60000, "the warning"))
        return;
    camera.shoot("main-no-rights-warning", box);
    box->accept();
    camera.wait_until([&] { return visible_box("noadminWarning") == nullptr; }, 60000, "the warning closed");
    camera.shoot("main-no-rights", &window);
    window.ui().logout->click();
    if (!camera.wait_until([&] { return (box = visible_box("logoutQuestion")) != nullptr; }, 60000, "sign-out"))
        return;
    camera.shoot("main-logout-question", box);
    box->reject();
    window.hide();
}

}  // namespace

void provisioning_questions(Camera& camera) {
    question(camera, "main-register-question", "registerQuestion",
             R"({"state": "new", "vpn_name": "Casa", "clients": [], "clients_count": 0})", "main-not-server");
    question(camera, "main-move-question", "moveQuestion",
             R"({"state": "other_device", "vpn_name": "Casa", "clients_count": 3,
                 "device": {"label": "Salón de casa", "device_name": "pc-salon",
                            "last_connection": "2026-12-20 21:14"}})");
    no_rights(camera);
}

}  // namespace ovrin::screenshots
