#pragma once

#include <QAbstractHttpServer>
#include <QByteArray>
#include <QList>
#include <QPointer>

class QWebSocket;

namespace corvel::bridge { class Dispatcher; }

namespace corvel::host {

class AssetTable;

// `corvel --serve`: the packaged page over HTTP on loopback, and the bridge as a WebSocket at
// /bridge. The bridge needs the per-run token, either as ?token= on the socket address or as
// the cookie set when a browser first opens the printed address.
class ServeServer : public QAbstractHttpServer {
    Q_OBJECT
public:
    ServeServer(const AssetTable &assets, bridge::Dispatcher &dispatcher, QByteArray token,
                QObject *parent = nullptr);

    static QByteArray newToken();
    const QByteArray &token() const { return m_token; }

protected:
    bool handleRequest(const QHttpServerRequest &request, QTcpSocket *socket) override;
    void missingHandler(const QHttpServerRequest &request, QTcpSocket *socket) override;

private:
    bool isAuthorised(const QHttpServerRequest &request) const;
    void serveAsset(const QHttpServerRequest &request, QTcpSocket *socket);
    void acceptBridgeSockets();

    const AssetTable &m_assets;
    bridge::Dispatcher &m_dispatcher;
    QByteArray m_token;
    QList<QPointer<QWebSocket>> m_sockets;
};

} // namespace corvel::host
