// The windows before the dashboard: the splash of a resumed session, the
// sign-in window (empty, signing in, refused) and the e-mail verification
// gate (waiting, mail sent again). A small stand-in backend on loopback gives
// the answers that put the windows in those states.
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <future>
#include <memory>

#include "auth/client.h"
#include "screens.h"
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

// Answers just enough of the account API on a loopback port, on the window thread.
class StandIn : public QObject {
public:
    StandIn() {
        server_.listen(QHostAddress::LocalHost);
        connect(&server_, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket* s = server_.nextPendingConnection())
                connect(s, &QTcpSocket::readyRead, this, [this, s] { serve(s); });
        });
    }
    ~StandIn() override {
        // Held requests end now, so their workers come back at once.
        for (QTcpSocket* s : server_.findChildren<QTcpSocket*>()) s->abort();
    }
    QString url() const { return QString("http://127.0.0.1:%1").arg(server_.serverPort()); }

private:
    void serve(QTcpSocket* s) {
        QByteArray& in = pending_[s];
        in += s->readAll();
        qsizetype end = in.indexOf("\r\n\r\n");
        if (end < 0) return;
        QByteArray head = in.left(end);
        qsizetype length = 0;
        for (const QByteArray& line : head.split('\n'))
            if (line.toLower().startsWith("content-length:")) length = line.mid(15).trimmed().toLongLong();
        if (in.size() < end + 4 + length) return;
        QByteArray path = head.split(' ').value(1);
        QByteArray body = in.mid(end + 4, length);
        pending_.remove(s);
        if (path == "/api/login/" && body.contains(HOLD)) return;
        int status = 200;
        QByteArray answer = "{}";
        if (path == "/api/login/" && body.contains(WRONG)) {
            status = 401;
            answer = R"({"detail": "No active account found with the given credentials"})";
        } else if (path == "/api/login/") {
            answer = QByteArray(R"({"access": "a", "refresh": "r", "user": {"username": ")") + EMAIL +
                     R"(", "email": ")" + EMAIL + R"(", "services": ["Ovrin"], "ovrin_email_pending": true}})";
        } else if (path == "/api/resend-verification/") {
            answer = R"({"status": "sent"})";
        }
        s->write("HTTP/1.1 " + QByteArray::number(status) + " X\r\nContent-Type: application/json\r\nContent-Length: " +
                 QByteArray::number(answer.size()) + "\r\nConnection: close\r\n\r\n" + answer);
        s->disconnectFromHost();
    }

    QTcpServer server_;
    QHash<QTcpSocket*, QByteArray> pending_;
};

// A configuration pointing at the stand-in, with a data folder of its own.
struct World {
    StandIn backend;
    QTemporaryDir dir;
    shell::Config config() const {
        QString ini = dir.filePath("config.ini");
        QFile f(ini);
        f.open(QIODevice::WriteOnly);
        f.write(("[backend]\nbase_url = " + backend.url() + "\ntimeout = 10\n[agent]\ndata_dir = " +
                 dir.filePath("data") + "\n")
                    .toUtf8());
        f.close();
        return shell::Config(ini.toStdString());
    }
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
}

}  // namespace ovrin::screenshots
