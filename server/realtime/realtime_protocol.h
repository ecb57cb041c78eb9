#pragma once

#include "rest/rest_schema.h"

#include <QJsonObject>
#include <QList>
#include <QString>

#include <optional>
#include <variant>

namespace corvel::server::realtime {

// What one socket may make the server hold. Phoenix clients send small frames, join a few
// channels and listen to a few tables each.
constexpr qint64 kMaxFrameBytes = 256 * 1024;
constexpr int kMaxChannels = 100;          // joined channels per socket
constexpr int kMaxBindings = 50;           // postgres_changes listeners per channel
constexpr qsizetype kMaxTopicLength = 256;
constexpr qint64 kMaxUnsentBytes = 4 << 20; // a client that stops reading is dropped beyond this

// One Phoenix message: [join_ref, ref, topic, event, payload] (2.0.0) or the 1.0.0 object.
struct Frame {
    QString joinRef, ref, topic, event;
    QJsonObject payload;
};

// Nothing for frames that are not a Phoenix message; the caller ignores those.
std::optional<Frame> parseFrame(const QByteArray &text);

// One postgres_changes listener of a joined channel.
struct Binding {
    int id = 0;
    QString event; // INSERT, UPDATE, DELETE or *
    QString table;
    QString filterColumn, filterValue; // from "column=eq.value"; empty for none
    QString filter;                     // as the client sent it
};

// The listeners a phx_join asks for, checked against the schema; ids are not yet assigned.
// On refusal, the reason the join reply carries.
std::variant<QList<Binding>, QString> parseBindings(const QJsonObject &joinPayload, const rest::SchemaCache &schema);

} // namespace corvel::server::realtime
