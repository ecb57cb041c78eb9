/*
 * Turns WebSocket text into Phoenix frames, and a join payload into checked postgres_changes
 * listeners. parseFrame accepts either the five-element array form or the object form, and rejects
 * text that is oversized, unparsable or missing a topic or event. parseBindings checks each
 * requested listener against the public schema and splits a column=eq.value filter.
 */
#include "realtime/realtime_protocol.h"

#include <QJsonArray>
#include <QJsonDocument>

using namespace Qt::StringLiterals;

namespace corvel::server::realtime {
namespace {

QString refText(const QJsonValue &v) {
    // Refs may arrive as strings or as numbers: 7 becomes "7", and any other type becomes empty.
    return v.isString() ? v.toString() : v.isDouble() ? QString::number(v.toInteger()) : QString();
}

} // namespace

std::optional<Frame> parseFrame(const QByteArray &text) {
    // The size is checked before any JSON is parsed.
    if (text.size() > kMaxFrameBytes) return std::nullopt;
    const QJsonDocument doc = QJsonDocument::fromJson(text);
    Frame f;
    // Only arrays of exactly five elements count; any other length falls through to rejection.
    if (doc.isArray() && doc.array().size() == 5) {
        const QJsonArray a = doc.array();
        f = {refText(a[0]), refText(a[1]), a[2].toString(), a[3].toString(), a[4].toObject()};
    } else if (doc.isObject()) {
        const QJsonObject o = doc.object();
        f = {refText(o[u"join_ref"]), refText(o[u"ref"]), o[u"topic"].toString(), o[u"event"].toString(),
             o[u"payload"].toObject()};
    } else {
        return std::nullopt;
    }
    if (f.topic.isEmpty() || f.topic.size() > kMaxTopicLength || f.event.isEmpty()) return std::nullopt;
    return f;
}

std::variant<QList<Binding>, QString> parseBindings(const QJsonObject &joinPayload, const rest::SchemaCache &schema) {
    const QJsonArray wanted = joinPayload.value(u"config").toObject().value(u"postgres_changes").toArray();
    // The count is refused before any listener is looked at.
    if (wanted.size() > kMaxBindings) return u"Too many postgres_changes listeners (at most %1)"_s.arg(kMaxBindings);
    QList<Binding> bindings;
    for (const QJsonValue &v : wanted) {
        const QJsonObject c = v.toObject();
        Binding b;
        b.event = c.value(u"event").toString();
        b.table = c.value(u"table").toString();
        b.filter = c.value(u"filter").toString();
        const QString schemaName = c.value(u"schema").toString();
        // Only the "public" schema is looked up, so any other schema yields no table and is
        // refused.
        const rest::Table *table = schemaName == u"public" ? schema.table(b.table) : nullptr;
        if (!QStringList{u"INSERT"_s, u"UPDATE"_s, u"DELETE"_s, u"*"_s}.contains(b.event) || !table)
            return u"Invalid postgres_changes listener: %1.%2 %3"_s.arg(schemaName.left(64), b.table.left(64), b.event.left(16));
        if (!b.filter.isEmpty()) {
            // For "id=eq.5", eq is 2, giving column "id" and value "5"; "=eq.5" (eq 0) and other
            // operators leave the column empty and are refused.
            const qsizetype eq = b.filter.indexOf(u"=eq.");
            b.filterColumn = eq > 0 ? b.filter.left(eq) : QString();
            b.filterValue = eq > 0 ? b.filter.mid(eq + 4) : QString();
            if (b.filterColumn.isEmpty() || !table->column(b.filterColumn))
                return u"Invalid filter: "_s + b.filter.left(128);
        }
        // Ids stay 0 here; the caller assigns them.
        bindings.append(b);
    }
    return bindings;
}

} // namespace corvel::server::realtime
