#pragma once

#include <QString>

namespace corvel::server::auth {

// Delivers account mails. Without a mail server they are written to <data-dir>/outbox, one
// file per message, for a local user or a test to open.
class Mailer {
public:
    explicit Mailer(QString outboxDir, QString from) : m_outbox(std::move(outboxDir)), m_from(std::move(from)) {}
    // Returns an empty string on success, else the reason.
    QString send(const QString &to, const QString &subject, const QString &body);

private:
    QString m_outbox;
    QString m_from;
};

} // namespace corvel::server::auth
