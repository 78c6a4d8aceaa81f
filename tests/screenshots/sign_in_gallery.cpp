// The windows before the dashboard: the splash of a resumed session, the
// sign-in window (empty, signing in, refused) and the e-mail verification
// gate (waiting, mail sent again). A small stand-in backend on loopback gives
// the answers that put the windows in those states.
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <future>
#include <memory>

#include "shell/auth/client.h"
#include "screens.h"
#include "stand_in.h"
#include "ui/login_window.h"
#include "ui/splash_window.h"
#include "ui/verify_window.h"
#include "ui/workers.h"

namespace ovrin::screenshots {

namespace {

const char EMAIL[] = "ana.garcia@example.com";
// Passwords that make the stand-in refuse, or never answer.
const char WRONG[] = "wrong-password";
const char HOLD[] = "hold-password";

// Answers sign-in and resend; refuses WRONG and never answers HOLD.
std::optional<std::pair<int, QByteArray>> answer(const QByteArray& path, const QByteArray& body) {
    if (path == "/api/login/" && body.contains(HOLD)) return std::nullopt;
    if (path == "/api/login/" && body.contains(WRONG))
        return std::pair{401, QByteArray(R"({"detail": "No active account found with the given credentials"})")};
    if (path == "/api/login/")
        return std::pair{200, QByteArray(R"({"access": "a", "refresh": "r", "user": {"username": ")") + EMAIL +
                                  R"(", "email": ")" + EMAIL + R"(", "services": ["Ovrin"], "ovrin_email_pending": true}})"};
    if (path == "/api/resend-verification/") return std::pair{200, QByteArray(R"({"status": "sent"})")};
    return std::pair{200, QByteArray("{}")};
}

struct World : StandInWorld {
    World() : StandInWorld(answer) {}
};

void type_sign_in(ui::LoginWindow& w, const char* password) {
    QTest::keyClicks(w.email_field(), EMAIL);
    QTest::keyClicks(w.password_field(), password);
    QTest::mouseClick(w.sign_in_button(), Qt::LeftButton);
}

}  // namespace

void splash(Camera& camera) {
    ui::SplashWindow window(EMAIL);
    camera.shoot("splash", &window);
}

void login_states(Camera& camera) {
    World world;
    {
        ui::LoginWindow window(world.config());
        camera.shoot("login-empty", &window);
    }
    {
        ui::LoginWindow window(world.config());
        type_sign_in(window, WRONG);
        camera.wait_until([&] { return !window.loading() && !window.error_label()->text().isEmpty(); }, 15000,
                          "the refused sign-in");
        camera.shoot("login-error", &window);
    }
    {
        ui::LoginWindow window(world.config());
        type_sign_in(window, HOLD);
        camera.shoot("login-loading", &window);
    }
}

void verify_states(Camera& camera) {
    World world;
    auto client = std::make_shared<auth::AuthClient>(world.config());
    // The stand-in answers on this thread, so the sign-in runs beside it.
    auto signed_in = std::async(std::launch::async, [&] { return client->login(EMAIL, "password"); });
    if (!camera.wait_until(
            [&] { return signed_in.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, 15000,
            "the gate's sign-in"))
        return;
    signed_in.get();
    ui::VerifyEmailWindow window(client);
    camera.shoot("verify-waiting", &window);
    QTest::mouseClick(window.resend_button(), Qt::LeftButton);
    camera.wait_until([&] { return !window.busy(); }, 15000, "the resent mail");
    camera.shoot("verify-resent", &window);
    const int height = window.height();
    QTest::mouseClick(window.check_button(), Qt::LeftButton);
    camera.wait_until([&] { return !window.busy(); }, 15000, "the check");
    camera.shoot("verify-not-yet", &window);
    if (window.height() != height) camera.fail("the verification card changed height with its message");
}

}  // namespace ovrin::screenshots
