/*
 * Plays the backend over plain HTTP on a loopback port that the system picks. Bytes gather per
 * socket in pending_ until the headers and the announced body are complete; then the handler
 * chooses the reply, and the connection closes behind it. This runs from socket signals, so the
 * owning thread must keep processing events for a client to get its answer.
 */
#include "stand_in.h"

#include <QFile>
#include <QTcpSocket>

namespace ovrin::screenshots {

StandIn::StandIn(Handler handler) : handler_(std::move(handler)) {
    server_.listen(QHostAddress::LocalHost);
    connect(&server_, &QTcpServer::newConnection, this, [this] {
        while (QTcpSocket* s = server_.nextPendingConnection())
            connect(s, &QTcpSocket::readyRead, this, [this, s] { serve(s); });
    });
}

StandIn::~StandIn() {
    // Held requests end now, so their workers come back at once.
    for (QTcpSocket* s : server_.findChildren<QTcpSocket*>()) s->abort();
}

QString StandIn::url() const { return QString("http://127.0.0.1:%1").arg(server_.serverPort()); }

void StandIn::serve(QTcpSocket* s) {
    QByteArray& in = pending_[s];
    in += s->readAll();
    qsizetype end = in.indexOf("\r\n\r\n");
    if (end < 0) return;
    QByteArray head = in.left(end);
    qsizetype length = 0;
    // Splitting at '\n' leaves a '\r' at the end of a line, which trimmed() drops; mid(15) skips
    // the 15 characters of "content-length:".
    for (const QByteArray& line : head.split('\n'))
        if (line.toLower().startsWith("content-length:")) length = line.mid(15).trimmed().toLongLong();
    if (in.size() < end + 4 + length) return;
    QByteArray path = head.split(' ').value(1);
    QByteArray body = in.mid(end + 4, length);
    // `in` refers into this entry, so path and body are copied out before it is removed.
    pending_.remove(s);
    auto reply = handler_(path, body);
    if (!reply) return;
    auto [status, answer] = *reply;
    s->write("HTTP/1.1 " + QByteArray::number(status) + " X\r\nContent-Type: application/json\r\nContent-Length: " +
             QByteArray::number(answer.size()) + "\r\nConnection: close\r\n\r\n" + answer);
    s->disconnectFromHost();
}

shell::Config StandInWorld::config() const {
    QString ini = dir.filePath("config.ini");
    QFile f(ini);
    f.open(QIODevice::WriteOnly);
    f.write(("[backend]\nbase_url = " + backend.url() + "\ntimeout = 10\n[agent]\ndata_dir = " + dir.filePath("data") +
             "\n")
                .toUtf8());
    f.close();
    return shell::Config(ini.toStdString());
}

}  // namespace ovrin::screenshots
