// The questions the main window asks when the backend says this machine is
// not the account's server: register it (the account has no server yet), or
// move the server here from another machine. The window asks them itself, at
// opening, from a stand-in backend's provisioning record.
#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <future>
#include <memory>

#include "auth/client.h"
#include "integration/agent.h"
#include "screens.h"
#include "stand_in.h"
#include "ui/main_window.h"
#include "ui/workers.h"
#include "wireguard/base.h"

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

QMessageBox* visible_box(const char* name) {
    for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* box = qobject_cast<QMessageBox*>(w); box && box->isVisible() && box->objectName() == name) return box;
    return nullptr;
}

void question(Camera& camera, const char* shot, const char* name, const QByteArray& record) {
    StandInWorld world([record](const QByteArray& path, const QByteArray&) {
        if (path == "/api/login/")
            return std::optional{std::pair{200, QByteArray(R"({"access": "a", "refresh": "r", "user": {"email": ")") +
                                                    EMAIL + R"(", "services": ["Ovrin"]}})"}};
        if (path.startsWith("/api/ovrin/provisioning/")) return std::optional{std::pair{200, record}};
        return std::optional{std::pair{200, QByteArray("{}")}};
    });
    shell::Config config = world.config();
    auto client = std::make_shared<auth::AuthClient>(config);
    // The stand-in answers on this thread, so the sign-in runs beside it.
    auto signed_in = std::async(std::launch::async, [&] { return client->login(EMAIL, "password"); });
    if (!camera.wait_until([&] { return signed_in.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
                           15000, "the sign-in"))
        return;
    signed_in.get();

    ui::MainWindowParts parts;
    parts.wg = std::make_shared<NoWireGuard>(config);
    parts.agent = std::make_shared<integration::AgentController>(config, client);
    ui::MainWindow window(config, client, parts);
    window.show();
    QMessageBox* box = nullptr;
    if (!camera.wait_until([&] { return (box = visible_box(name)) != nullptr; }, 60000, name)) return;
    camera.shoot(shot, box);
    box->reject();
    window.hide();
}

}  // namespace

void provisioning_questions(Camera& camera) {
    question(camera, "main-register-question", "registerQuestion",
             R"({"state": "new", "vpn_name": "Casa", "clients": [], "clients_count": 0})");
    question(camera, "main-move-question", "moveQuestion",
             R"({"state": "other_device", "vpn_name": "Casa", "clients_count": 3,
                 "device": {"label": "Salón de casa", "device_name": "pc-salon",
                            "last_connection": "2026-12-20 21:14"}})");
}

}  // namespace ovrin::screenshots
