#pragma once

#include <QJsonArray>
#include <QJsonValue>
#include <QStringList>

#include <optional>

namespace corvel::server::relay {

// Engine.IO (revision 4) packet types, the first character of every packet.
enum class Engine : char { Open = '0', Close = '1', Ping = '2', Pong = '3', Message = '4', Upgrade = '5', Noop = '6' };

// Socket.IO (revision 5) packet types, the first character of an engine message.
enum class SioType { Connect = 0, Disconnect = 1, Event = 2, Ack = 3, ConnectError = 4, BinaryEvent = 5, BinaryAck = 6 };

struct SioPacket {
    SioType type = SioType::Event;
    QString nsp = QStringLiteral("/");
    std::optional<qint64> ackId;
    QJsonValue data; // the JSON part, if any (an array for events and acks)
};

// One Socket.IO packet from the text after the engine's "4"; nothing (and why) when malformed.
std::optional<SioPacket> parseSio(QStringView text, QString *error);

QString encodeEvent(const QString &event, const QJsonArray &args);
QString encodeAck(qint64 id, const QJsonArray &args);
QString encodeConnect(const QString &socketId);
QString encodeConnectError(const QString &message, const QString &nsp = QStringLiteral("/"));

// A long-polling body holds packets separated by the record separator.
constexpr QChar kSeparator = QChar(0x1e);
QStringList splitPayload(const QString &body);

} // namespace corvel::server::relay
