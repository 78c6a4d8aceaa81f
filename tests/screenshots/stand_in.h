// A stand-in for the backend's account API on a loopback port, answering on
// the window thread: just enough for a screen to reach the state it shows.
#pragma once

#include <QByteArray>
#include <QHash>
#include <QObject>
#include <QString>
#include <QTcpServer>
#include <QTemporaryDir>
#include <functional>
#include <optional>
#include <utility>

#include "shell/config.h"

class QTcpSocket;

namespace ovrin::screenshots {

class StandIn : public QObject {
public:
    // The status and JSON body for a request's path (with its query) and body;
    // nothing keeps the request waiting until the stand-in goes.
    using Handler = std::function<std::optional<std::pair<int, QByteArray>>(const QByteArray& path, const QByteArray& body)>;

    explicit StandIn(Handler handler);
    ~StandIn() override;
    QString url() const;

private:
    void serve(QTcpSocket* s);

    Handler handler_;
    QTcpServer server_;
    QHash<QTcpSocket*, QByteArray> pending_;
};

// A configuration pointing at the stand-in, with a data folder of its own.
struct StandInWorld {
    explicit StandInWorld(StandIn::Handler handler) : backend(std::move(handler)) {}
    StandIn backend;
    QTemporaryDir dir;
    shell::Config config() const;
};

}  // namespace ovrin::screenshots
