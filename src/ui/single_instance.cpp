/*
 * Uses one local socket name as the meeting point of the program's copies. notify_running is the
 * later copy's side, listen the first one's; notify_running must be tried first, because listen
 * removes a name it cannot take and claims it again. The connection itself is the request to show
 * the window: the text sent is not read here.
 */
#include "ui/single_instance.h"

#include <QLocalServer>
#include <QLocalSocket>

#include "base/log.h"
#include "base/platform.h"

namespace ovrin::ui::single_instance {

namespace {
base::Logger log() { return base::logger("single_instance"); }
}  // namespace

std::string server_name() { return base::is_windows() ? "net.ovrin.server.gui" : "/tmp/net.ovrin.server.gui"; }

bool notify_running(int timeout_ms, const std::string& name) {
    QLocalSocket socket;
    socket.connectToServer(QString::fromStdString(name));
    // No connection within timeout_ms counts as no running copy. A write that fails later does not
    // change the answer.
    if (!socket.waitForConnected(timeout_ms)) return false;
    socket.write("show\n");
    socket.waitForBytesWritten(timeout_ms);
    socket.disconnectFromServer();
    return true;
}

std::unique_ptr<QLocalServer> listen(std::function<void()> on_show, const std::string& name) {
    auto server = std::make_unique<QLocalServer>();
    // A copy started without rights must reach an elevated one.
    server->setSocketOptions(QLocalServer::WorldAccessOption);
    QString qname = QString::fromStdString(name);
    if (!server->listen(qname)) {
        // Most often a socket file left behind by a copy that crashed.
        QLocalServer::removeServer(qname);
        if (!server->listen(qname)) {
            log()->warn("sin aviso de instancia única: {}", server->errorString().toStdString());
            return nullptr;
        }
    }
    QLocalServer* raw = server.get();
    QObject::connect(raw, &QLocalServer::newConnection, raw, [raw, on_show = std::move(on_show)] {
        // One signal may stand for several waiting connections, so the queue is emptied, with one
        // on_show call for each.
        while (raw->hasPendingConnections()) {
            QLocalSocket* conn = raw->nextPendingConnection();
            QObject::connect(conn, &QLocalSocket::disconnected, conn, &QObject::deleteLater);
            log()->info("se ha vuelto a abrir la app: se muestra la ventana abierta");
            if (on_show) on_show();
        }
    });
    return server;
}

}  // namespace ovrin::ui::single_instance
