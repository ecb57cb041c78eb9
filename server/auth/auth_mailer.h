#pragma once

#include <QCoro/QCoroTask>
#include <QString>

namespace corvel::server::auth {

struct SmtpSettings {
    QString host; // empty: no mail server, write to the outbox
    quint16 port = 25;
    QString user, password;
};

// Delivers account mails through a mail server, or, without one, writes them to
// <data-dir>/outbox, one file per message, for a local user or a test to open.
class Mailer {
public:
    Mailer(QString outboxDir, QString from, SmtpSettings smtp)
        : m_outbox(std::move(outboxDir)), m_from(std::move(from)), m_smtp(std::move(smtp)) {}
    // Returns an empty string on success, else the reason.
    QCoro::Task<QString> send(QString to, QString subject, QString body);

private:
    QString message(const QString &to, const QString &subject, const QString &body) const;
    QString writeOutbox(const QString &text) const;
    QCoro::Task<QString> sendSmtp(QString to, QString text);

    QString m_outbox;
    QString m_from;
    SmtpSettings m_smtp;
};

} // namespace corvel::server::auth
