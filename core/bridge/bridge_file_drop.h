#pragma once

#include "http/http_server.h"

#include <QDeadlineTimer>
#include <QHash>
#include <QTcpServer>

namespace corvel::bridge {

// Bytes that should not travel through the bridge's JSON (a 4 MiB image would be copied and
// re-encoded several times) go straight to the core: the core hands the page a single-use
// loopback address for one expected body, the page PUTs the file there, and the answer to the
// PUT is what the receiver made of it.
class FileDrop : public QObject {
    Q_OBJECT
public:
    using Receiver = std::function<QCoro::Task<QJsonObject>(QByteArray bytes)>;

    static constexpr qsizetype kMaxBytes = 8 * 1024 * 1024;
    static constexpr int kSlotLifetimeMs = 120'000;

    explicit FileDrop(QObject *parent = nullptr);

    // Listens on a free loopback port; false with the reason when that fails.
    bool listen(QString *error = nullptr);
    // The page's origins, allowed to send across origins (the window's scheme, or --serve's).
    void setPageOrigins(const QStringList &origins) {
        m_pageOrigins.clear();
        for (const QString &o : origins) m_pageOrigins.append(o.toUtf8());
    }

    // An address that accepts one PUT of exactly `size` bytes within the slot's lifetime.
    QString expect(qint64 size, Receiver receiver);

private:
    struct Slot {
        qint64 size;
        Receiver receiver;
        QDeadlineTimer deadline;
    };
    QCoro::Task<http::Response> take(http::Request request);
    QCoro::Task<http::Response> preflight(http::Request request) const;
    http::Response withCors(http::Response response, const QByteArray &origin) const;

    http::HttpServer m_http;
    QTcpServer *m_tcp = nullptr; // owned by m_http once bound
    QList<QByteArray> m_pageOrigins;
    QHash<QString, Slot> m_slots;
};

} // namespace corvel::bridge
