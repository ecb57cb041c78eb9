/*
 * Parses and builds Socket.IO text packets carried inside Engine.IO messages. parseSio reads a
 * type digit, then an optional namespace ending at a comma, an optional numeric acknowledgement id
 * and an optional JSON tail, in that order. It refuses binary types and any event or
 * acknowledgement that lacks the shape it needs. The encode functions write the same layout back,
 * each starting with its type digit, and splitPayload cuts a long-polling body into single
 * packets.
 */
#include "relay/relay_protocol.h"

#include <QJsonDocument>
#include <QJsonObject>

using namespace Qt::StringLiterals;

namespace corvel::server::relay {
namespace {

QString json(const QJsonArray &a) { return QString::fromUtf8(QJsonDocument(a).toJson(QJsonDocument::Compact)); }
QString json(const QJsonObject &o) { return QString::fromUtf8(QJsonDocument(o).toJson(QJsonDocument::Compact)); }

} // namespace

// Reads left to right with index i. For example, "2/chat,12["hi"]" gives type Event, namespace
// "/chat", ackId 12 and data ["hi"]. Without a leading slash the namespace stays "/", and the id
// and JSON are read from index 1.
std::optional<SioPacket> parseSio(QStringView text, QString *error) {
    if (text.isEmpty() || text[0] < u'0' || text[0] > u'6') {
        *error = u"unknown packet type"_s;
        return std::nullopt;
    }
    SioPacket p;
    p.type = SioType(text[0].unicode() - u'0');
    qsizetype i = 1;
    if (p.type == SioType::BinaryEvent || p.type == SioType::BinaryAck) {
        *error = u"binary packets are not accepted"_s;
        return std::nullopt;
    }
    if (i < text.size() && text[i] == u'/') {
        const qsizetype comma = text.indexOf(u',', i);
        const qsizetype end = comma < 0 ? text.size() : comma;
        // Caps what is copied out as the namespace at 256 characters; a namespace with no comma
        // runs to the end of the text.
        if (end - i > 256) {
            *error = u"namespace too long"_s;
            return std::nullopt;
        }
        p.nsp = text.mid(i, end - i).toString();
        i = comma < 0 ? text.size() : comma + 1;
    }
    qsizetype digits = 0;
    while (i + digits < text.size() && text[i + digits].isDigit()) ++digits;
    // At most fifteen digits keep the id well inside qint64, so toLongLong below cannot overflow.
    if (digits > 15) {
        *error = u"acknowledgement id too long"_s;
        return std::nullopt;
    }
    if (digits) {
        p.ackId = text.mid(i, digits).toLongLong();
        i += digits;
    }
    if (i < text.size()) {
        QJsonParseError perr;
        // Everything after the id must parse as one JSON document; a null document is reported
        // with the parser's reason.
        const QJsonDocument doc = QJsonDocument::fromJson(text.mid(i).toUtf8(), &perr);
        if (doc.isNull()) {
            *error = u"unreadable JSON: "_s + perr.errorString();
            return std::nullopt;
        }
        p.data = doc.isArray() ? QJsonValue(doc.array()) : QJsonValue(doc.object());
    }
    if ((p.type == SioType::Event || p.type == SioType::Ack) && !p.data.isArray()) {
        *error = u"an event or acknowledgement needs an array"_s;
        return std::nullopt;
    }
    if (p.type == SioType::Event && (p.data.toArray().isEmpty() || !p.data.toArray().first().isString())) {
        *error = u"an event needs a name"_s;
        return std::nullopt;
    }
    // Tests whether the optional holds a value, so an acknowledgement with id 0 still passes.
    if (p.type == SioType::Ack && !p.ackId) {
        *error = u"an acknowledgement needs an id"_s;
        return std::nullopt;
    }
    return p;
}

QString encodeEvent(const QString &event, const QJsonArray &args) {
    QJsonArray all{event};
    for (const QJsonValue &v : args) all.append(v);
    return u"2"_s + json(all);
}

QString encodeAck(qint64 id, const QJsonArray &args) { return u"3"_s + QString::number(id) + json(args); }

QString encodeConnect(const QString &socketId) { return u"0"_s + json(QJsonObject{{u"sid"_s, socketId}}); }

QString encodeConnectError(const QString &message, const QString &nsp) {
    // The default namespace is written with no prefix. Any other namespace goes before the JSON,
    // followed by a comma, which is the form parseSio reads back.
    const QString prefix = nsp == u"/" ? QString() : nsp + u',';
    return u"4"_s + prefix + json(QJsonObject{{u"message"_s, message}});
}

// SkipEmptyParts drops empty pieces, such as one left by a trailing separator or an empty body.
QStringList splitPayload(const QString &body) { return body.split(kSeparator, Qt::SkipEmptyParts); }

} // namespace corvel::server::relay
