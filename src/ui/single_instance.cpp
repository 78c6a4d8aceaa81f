/*
 * Lets a later start of the program hand over to the copy already running. The later copy calls
 * notify_running, which tries each name, checks the user at the other end and writes one line. The
 * running copy keeps the server made by listen, which checks the connecting user and calls
 * on_show. The connection itself is the request: the listening side does not read the line.
 */
#include "ui/single_instance.h"

#include <QLocalServer>
#include <QLocalSocket>

#include "base/log.h"
#include "base/platform.h"

namespace ovrin::ui::single_instance {

namespace place = shell::instance_place;

namespace {
base::Logger log() { return base::logger("single_instance"); }

// The user at the other end, when this system tells and it is not one we trust.
template <class Trusted>
std::optional<unsigned> stranger(QLocalSocket& socket, Trusted trusted) {
#ifdef _WIN32
    (void)socket;
    (void)trusted;
    return std::nullopt;
#else
    std::optional<unsigned> uid = place::peer_uid(socket.socketDescriptor());
    // An unreadable uid becomes 4294967295, a value and not nullopt, so both callers treat that
    // peer as a stranger and refuse it.
    if (!uid) return ~0u;
    if (trusted(*uid)) return std::nullopt;
    return uid;
#endif
}
}  // namespace

bool notify_running(int timeout_ms, const std::vector<std::string>& names) {
    for (const std::string& name : names) {
        QLocalSocket socket;
        socket.connectToServer(QString::fromStdString(name));
        // The timeout counts for each name, not for the whole call: two names at 1000 ms can take
        // up to 2 s before false comes back.
        if (!socket.waitForConnected(timeout_ms)) continue;
        if (auto uid = stranger(socket, place::trusted_listener)) {
            log()->warn("{} lo escucha otro usuario (uid {}): no se le pasa el aviso", name, *uid);
            continue;
        }
        socket.write("show\n");
        // No event loop is needed to send the line, because this wait flushes it before the socket
        // goes out of scope.
        socket.waitForBytesWritten(timeout_ms);
        socket.disconnectFromServer();
        return true;
    }
    return false;
}

std::unique_ptr<QLocalServer> listen(std::function<void()> on_show, const std::string& name) {
#ifndef _WIN32
    if (auto wrong = place::prepare_folder(std::filesystem::path(name).parent_path())) {
        log()->warn("sin aviso de instancia única: {}", *wrong);
        return nullptr;
    }
#endif
    auto server = std::make_unique<QLocalServer>();
    // A copy started without rights must reach an elevated one; who may ask is checked per connection.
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
    // The lambda holds the raw pointer because the server owns this connection; with the server as
    // context, both end together.
    QObject::connect(raw, &QLocalServer::newConnection, raw, [raw, on_show = std::move(on_show)] {
        // One signal may stand for several waiting connections, so the queue is emptied each time.
        while (raw->hasPendingConnections()) {
            QLocalSocket* conn = raw->nextPendingConnection();
            QObject::connect(conn, &QLocalSocket::disconnected, conn, &QObject::deleteLater);
            if (auto uid = stranger(*conn, place::trusted_requester)) {
                log()->warn("aviso de otro usuario (uid {}): se ignora", *uid);
                conn->abort();
                conn->deleteLater();
                continue;
            }
            log()->info("se ha vuelto a abrir la app: se muestra la ventana abierta");
            if (on_show) on_show();
        }
    });
    return server;
}

}  // namespace ovrin::ui::single_instance
