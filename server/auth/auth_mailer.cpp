#include "auth/auth_mailer.h"

#include <QDateTime>
#include <QDir>
#include <QSaveFile>
#include <QUuid>

using namespace Qt::StringLiterals;

namespace corvel::server::auth {

QString Mailer::send(const QString &to, const QString &subject, const QString &body) {
    if (!QDir().mkpath(m_outbox)) return u"cannot create the outbox folder "_s + m_outbox;
    const QDateTime now = QDateTime::currentDateTimeUtc();
    const QString name = u"%1-%2.eml"_s.arg(now.toMSecsSinceEpoch()).arg(QUuid::createUuid().toString(QUuid::WithoutBraces));
    QSaveFile file(QDir(m_outbox).filePath(name));
    if (!file.open(QIODevice::WriteOnly)) return file.errorString();
    // Header values come from our own texts and a checked address; strip line breaks anyway.
    auto clean = [](QString s) { return s.remove(u'\r').remove(u'\n'); };
    const QString message = u"From: %1\r\nTo: %2\r\nSubject: %3\r\nDate: %4\r\nMIME-Version: 1.0\r\n"
                            "Content-Type: text/plain; charset=utf-8\r\n\r\n%5\r\n"_s
                                .arg(clean(m_from), clean(to), clean(subject), now.toString(Qt::RFC2822Date), body);
    file.write(message.toUtf8());
    if (!file.commit()) return file.errorString();
    return QString();
}

} // namespace corvel::server::auth
