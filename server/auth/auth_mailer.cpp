/*
 * Builds a plain-text UTF-8 message and either stores it as a .eml file in the outbox folder or
 * delivers it over SMTP. send chooses between the two by whether a host is set. sendSmtp connects
 * with TLS from the start on port 465 and in plain text otherwise, upgrading with STARTTLS when
 * the server offers it. It logs in only over an encrypted link, then sends envelope, dot-stuffed
 * data and QUIT, each through command and readReply. Both paths return an empty string on success
 * and a reason otherwise.
 */
#include "auth/auth_mailer.h"

#include <QCoroAbstractSocket>
#include <QCoroIODevice>
#include <QCoroSignal>
#include <QDateTime>
#include <QDir>
#include <QRegularExpression>
#include <QSaveFile>
#include <QSslSocket>
#include <QUuid>

using namespace Qt::StringLiterals;

namespace corvel::server::auth {
namespace {

// Each wait gets this limit on its own: the connect, the TLS handshake and every reply line.
constexpr std::chrono::milliseconds kTimeout{15000};

// Dropping CR and LF keeps a value from opening a new header line or a new SMTP command.
QString clean(QString s) { return s.remove(u'\r').remove(u'\n'); }

// "Corvel <no-reply@corvel.local>" → "no-reply@corvel.local"
QString addressOf(const QString &mailbox) {
    static const QRegularExpression angle(u"<([^>]+)>"_s);
    const auto m = angle.match(mailbox);
    return clean(m.hasMatch() ? m.captured(1) : mailbox.trimmed());
}

// Reads one (possibly multi-line) reply; returns its code, or 0 on timeout or a broken line.
QCoro::Task<int> readReply(QSslSocket *socket, QStringList *lines) {
    // Continuation lines look like "250-SIZE 1000"; the last line has a space or nothing after the
    // code, so "250 OK" yields 250. A line shorter than three characters ends the read with 0.
    for (;;) {
        while (!socket->canReadLine()) {
            if (!co_await qCoro(static_cast<QIODevice *>(socket)).waitForReadyRead(kTimeout)) co_return 0;
        }
        const QString line = QString::fromUtf8(socket->readLine()).trimmed();
        if (lines) lines->append(line);
        if (line.size() < 3) co_return 0;
        if (line.size() == 3 || line[3] != u'-') co_return line.left(3).toInt();
    }
}

QCoro::Task<bool> command(QSslSocket *socket, QByteArray line, int expected, QStringList *reply = nullptr) {
    socket->write(line + "\r\n");
    const int code = co_await readReply(socket, reply);
    // A 251 reply (recipient accepted, will forward) is taken as success wherever 250 is expected.
    co_return code == expected || (expected == 250 && code == 251);
}

} // namespace

QString Mailer::message(const QString &to, const QString &subject, const QString &body) const {
    // Header values come from our own texts and a checked address; line breaks are stripped anyway.
    return u"From: %1\r\nTo: %2\r\nSubject: %3\r\nDate: %4\r\nMessage-ID: <%5@corvel>\r\nMIME-Version: 1.0\r\n"
           "Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: 8bit\r\n\r\n%6\r\n"_s
        .arg(clean(m_from), clean(to), clean(subject), QDateTime::currentDateTimeUtc().toString(Qt::RFC2822Date),
             QUuid::createUuid().toString(QUuid::WithoutBraces), body);
}

QString Mailer::writeOutbox(const QString &text) const {
    if (!QDir().mkpath(m_outbox)) return u"cannot create the outbox folder "_s + m_outbox;
    // The name starts with the millisecond time so that sorting by name orders mails by creation;
    // the UUID keeps two mails from the same millisecond apart.
    const QString name = u"%1-%2.eml"_s.arg(QDateTime::currentMSecsSinceEpoch()).arg(QUuid::createUuid().toString(QUuid::WithoutBraces));
    // QSaveFile writes to a temporary file and renames it on commit, so the outbox page never
    // reads half a message.
    QSaveFile file(QDir(m_outbox).filePath(name));
    if (!file.open(QIODevice::WriteOnly)) return file.errorString();
    file.write(text.toUtf8());
    if (!file.commit()) return file.errorString();
    return QString();
}

QCoro::Task<QString> Mailer::send(QString to, QString subject, QString body) {
    const QString text = message(to, subject, body);
    if (m_smtp.host.isEmpty()) co_return writeOutbox(text);
    co_return co_await sendSmtp(to, text);
}

QCoro::Task<QString> Mailer::sendSmtp(QString to, QString text) {
    QSslSocket socket;
    // Port 465 means TLS from the first byte; any other port starts in plain text and may upgrade
    // below.
    const bool implicitTls = m_smtp.port == 465;
    if (implicitTls) {
        socket.connectToHostEncrypted(m_smtp.host, m_smtp.port);
        if (!co_await qCoro(&socket, &QSslSocket::encrypted, kTimeout)) co_return u"cannot reach the mail server: "_s + socket.errorString();
    } else if (!co_await qCoro(static_cast<QAbstractSocket &>(socket)).connectToHost(m_smtp.host, m_smtp.port, QIODevice::ReadWrite, QAbstractSocket::AnyIPProtocol, kTimeout)) {
        co_return u"cannot reach the mail server: "_s + socket.errorString();
    }
    if (co_await readReply(&socket, nullptr) != 220) co_return u"mail server did not greet"_s;
    QStringList features;
    if (!co_await command(&socket, "EHLO corvel", 250, &features)) co_return u"mail server refused EHLO"_s;
    // After STARTTLS the server discards what the first EHLO agreed, so EHLO is sent again over
    // the encrypted link.
    if (!implicitTls && features.join(u'\n').contains(u"STARTTLS", Qt::CaseInsensitive)) {
        if (!co_await command(&socket, "STARTTLS", 220)) co_return u"mail server refused STARTTLS"_s;
        socket.startClientEncryption();
        if (!co_await qCoro(&socket, &QSslSocket::encrypted, kTimeout)) co_return u"TLS with the mail server failed: "_s + socket.errorString();
        if (!co_await command(&socket, "EHLO corvel", 250)) co_return u"mail server refused EHLO"_s;
    }
    if (!m_smtp.user.isEmpty()) {
        // Credentials only travel encrypted.
        if (!socket.isEncrypted()) co_return u"mail server offers no encryption; not sending the password"_s;
        // AUTH PLAIN carries an empty authorization identity, the user and the password, separated
        // by NUL bytes and sent as base64.
        const QByteArray plain = QByteArray(1, '\0') + m_smtp.user.toUtf8() + '\0' + m_smtp.password.toUtf8();
        if (!co_await command(&socket, "AUTH PLAIN " + plain.toBase64(), 235)) co_return u"mail server refused the login"_s;
    }
    if (!co_await command(&socket, "MAIL FROM:<" + addressOf(m_from).toUtf8() + '>', 250)) co_return u"mail server refused the sender"_s;
    if (!co_await command(&socket, "RCPT TO:<" + addressOf(to).toUtf8() + '>', 250)) co_return u"mail server refused the recipient"_s;
    if (!co_await command(&socket, "DATA", 354)) co_return u"mail server refused DATA"_s;
    QByteArray data = text.toUtf8();
    // A line that starts with a dot gets a second dot, so the server does not read it as the end
    // of the data. The very first line has no CRLF before it, hence the separate check.
    data.replace("\r\n.", "\r\n.."); // dot-stuffing
    if (data.startsWith('.')) data.prepend('.');
    // message() ends the text with CRLF and command appends another, so this sends the CRLF.CRLF
    // that ends DATA.
    if (!co_await command(&socket, data + "\r\n.", 250)) co_return u"mail server did not accept the message"_s;
    // The QUIT reply is not checked because the server has already accepted the message.
    co_await command(&socket, "QUIT", 221);
    co_return QString();
}

} // namespace corvel::server::auth
