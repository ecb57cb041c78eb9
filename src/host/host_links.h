#pragma once

#include <QAbstractHttpServer>
#include <QUrl>

namespace corvel::host {

// Receives e-mail links and external sign-ins that come back to a loopback site address while
// Corvel runs (the loopback redirect pattern of native apps). The system browser lands on
// /auth/callback; the tokens travel in the address fragment, which browsers never send, so the
// small page served there posts fragment and query back to /auth/handoff and tells the user to
// return to Corvel.
class LinkReceiver : public QAbstractHttpServer {
    Q_OBJECT
public:
    explicit LinkReceiver(QObject *parent = nullptr);

    // The site address this receiver can stand for: http on 127.0.0.1 or localhost, with a port.
    static bool canServe(const QUrl &site);

Q_SIGNALS:
    void linkOpened(const QString &hash, const QString &search);

protected:
    bool handleRequest(const QHttpServerRequest &request, QTcpSocket *socket) override;
    void missingHandler(const QHttpServerRequest &request, QTcpSocket *socket) override;

private:
    void serveLandingPage(const QHttpServerRequest &request, QTcpSocket *socket);
    void takeHandoff(const QHttpServerRequest &request, QTcpSocket *socket);
};

} // namespace corvel::host
