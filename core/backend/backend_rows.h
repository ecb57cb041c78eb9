/*
 * Describes each backend table row as a struct whose static columns() returns a tuple of Column
 * entries, each a JSON key paired with a pointer to the member that holds it. rows::fromJson and
 * rows::toJson unfold that tuple with std::apply and call the read or write overload chosen by
 * each member's type. Adding a column therefore means adding a member and one column() entry.
 * std::optional members carry nullable columns: they read null or absent as empty and write empty
 * as JSON null.
 */
#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <optional>
#include <tuple>

namespace corvel::backend {

// The backend's rows as typed records. Each lists its columns once (`columns()`); reading and
// writing JSON follow from that list. Nullable columns are std::optional; timestamps stay text.
namespace rows {

// name is used as a Latin-1 JSON key and member picks the field of Row it fills; T decides which
// read and write overloads apply.
template <typename Row, typename T>
struct Column {
    const char *name;
    T Row::*member;
};
// Deduces Row and T from the member pointer, so the entries in columns() need no template
// arguments.
template <typename Row, typename T>
constexpr Column<Row, T> column(const char *name, T Row::*member) { return {name, member}; }

// The read overloads convert leniently: a value of the wrong JSON type gives an empty string,
// false, 0, or an empty object or array, and never an error.
inline void read(const QJsonValue &v, QString &out) { out = v.toString(); }
inline void read(const QJsonValue &v, bool &out) { out = v.toBool(); }
inline void read(const QJsonValue &v, int &out) { out = v.toInt(); }
inline void read(const QJsonValue &v, QJsonObject &out) { out = v.toObject(); }
inline void read(const QJsonValue &v, QJsonArray &out) { out = v.toArray(); }
// Clears first so the list holds only this array; a non-array gives an empty list and a non-string
// element gives an empty string.
inline void read(const QJsonValue &v, QStringList &out) {
    out.clear();
    for (const QJsonValue &s : v.toArray()) out.append(s.toString());
}
template <typename T>
void read(const QJsonValue &v, std::optional<T> &out) {
    // Null and absent both mean no value, and anything else is read as T, so a number in an
    // optional<QString> column reads as an empty string rather than as no value.
    if (v.isNull() || v.isUndefined()) return out.reset();
    T value{};
    read(v, value);
    out = std::move(value);
}

inline QJsonValue write(const QString &v) { return v; }
inline QJsonValue write(bool v) { return v; }
inline QJsonValue write(int v) { return v; }
inline QJsonValue write(const QJsonObject &v) { return v; }
inline QJsonValue write(const QJsonArray &v) { return v; }
inline QJsonValue write(const QStringList &v) { return QJsonArray::fromStringList(v); }
// An empty optional writes JSON null, so toJson always emits the key, whereas fromJson skips
// absent keys.
template <typename T>
QJsonValue write(const std::optional<T> &v) { return v ? write(*v) : QJsonValue(); }

template <typename Row>
Row fromJson(const QJsonObject &o) {
    Row row;
    // An absent column keeps the record's default (a server without a type reads as public).
    auto one = [&](const auto &c) {
        const QJsonValue v = o.value(QLatin1StringView(c.name));
        // Only an absent key is skipped; a present null still goes to read, which for a plain
        // QString gives an empty string, so a server whose type is null reads as empty rather than
        // public.
        if (!v.isUndefined()) read(v, row.*(c.member));
    };
    // The comma fold visits the columns in the order columns() lists them, once each.
    std::apply([&](const auto &...c) { (one(c), ...); }, Row::columns());
    return row;
}

template <typename Row>
QJsonObject toJson(const Row &row) {
    QJsonObject o;
    // Writes every column under its name, including empty optionals as null.
    std::apply([&](const auto &...c) { (o.insert(QLatin1StringView(c.name), write(row.*(c.member))), ...); }, Row::columns());
    return o;
}

} // namespace rows

// A friendship link between two users; all four columns are text, and created_at stays a timestamp
// string.
struct FriendshipRow {
    QString user_id, friend_id, status, created_at;
    static constexpr auto columns() {
        using R = FriendshipRow;
        return std::make_tuple(rows::column("user_id", &R::user_id), rows::column("friend_id", &R::friend_id),
                               rows::column("status", &R::status), rows::column("created_at", &R::created_at));
    }
};

// A notification: data holds a free-form payload object, from_user_id may be null, and read stays
// false when the column is absent.
struct NotificationRow {
    QString id, user_id, type;
    QJsonObject data;
    std::optional<QString> from_user_id;
    bool read = false;
    QString created_at;
    static constexpr auto columns() {
        using R = NotificationRow;
        return std::make_tuple(rows::column("id", &R::id), rows::column("user_id", &R::user_id), rows::column("type", &R::type),
                               rows::column("data", &R::data), rows::column("from_user_id", &R::from_user_id),
                               rows::column("read", &R::read), rows::column("created_at", &R::created_at));
    }
};

// A channel message; reply_to and edited_at may be null.
struct MessageRow {
    QString id, channel_id, sender_id, content, type;
    std::optional<QString> reply_to;
    QString created_at;
    std::optional<QString> edited_at;
    static constexpr auto columns() {
        using R = MessageRow;
        return std::make_tuple(rows::column("id", &R::id), rows::column("channel_id", &R::channel_id), rows::column("sender_id", &R::sender_id),
                               rows::column("content", &R::content), rows::column("type", &R::type), rows::column("reply_to", &R::reply_to),
                               rows::column("created_at", &R::created_at), rows::column("edited_at", &R::edited_at));
    }
};

// A channel: name, server_id and category_id may be null, and position reads as 1 when the column
// is absent.
struct ChannelRow {
    QString id, type;
    std::optional<QString> name, server_id, category_id;
    int position = 1;
    static constexpr auto columns() {
        using R = ChannelRow;
        return std::make_tuple(rows::column("id", &R::id), rows::column("type", &R::type), rows::column("name", &R::name),
                               rows::column("server_id", &R::server_id), rows::column("category_id", &R::category_id),
                               rows::column("position", &R::position));
    }
};

// A user's membership in a channel; last_read_at may be null.
struct ChannelMemberRow {
    QString channel_id, user_id;
    std::optional<QString> last_read_at;
    static constexpr auto columns() {
        using R = ChannelMemberRow;
        return std::make_tuple(rows::column("channel_id", &R::channel_id), rows::column("user_id", &R::user_id),
                               rows::column("last_read_at", &R::last_read_at));
    }
};

// A server: type is public only when the column is absent, and description, icon_url and
// banner_url may be null.
struct ServerRow {
    QString id, name, owner_id;
    std::optional<QString> description;
    QString type = QStringLiteral("public");
    std::optional<QString> icon_url, banner_url;
    QString created_at;
    static constexpr auto columns() {
        using R = ServerRow;
        return std::make_tuple(rows::column("id", &R::id), rows::column("name", &R::name), rows::column("owner_id", &R::owner_id),
                               rows::column("description", &R::description), rows::column("type", &R::type),
                               rows::column("icon_url", &R::icon_url), rows::column("banner_url", &R::banner_url),
                               rows::column("created_at", &R::created_at));
    }
};

// A user's membership in a server, with an optional role id.
struct ServerMemberRow {
    QString server_id, user_id;
    std::optional<QString> role_id;
    QString joined_at;
    static constexpr auto columns() {
        using R = ServerMemberRow;
        return std::make_tuple(rows::column("server_id", &R::server_id), rows::column("user_id", &R::user_id),
                               rows::column("role_id", &R::role_id), rows::column("joined_at", &R::joined_at));
    }
};

// A server role: permissions is a JSON array of strings read into a list, and position defaults to
// 0 when absent.
struct RoleRow {
    QString id, server_id, name, color;
    QStringList permissions;
    int position = 0;
    static constexpr auto columns() {
        using R = RoleRow;
        return std::make_tuple(rows::column("id", &R::id), rows::column("server_id", &R::server_id), rows::column("name", &R::name),
                               rows::column("color", &R::color), rows::column("permissions", &R::permissions),
                               rows::column("position", &R::position));
    }
};

// A category within a server; like ChannelRow, its position reads as 1 when absent.
struct CategoryRow {
    QString id, server_id, name;
    int position = 1;
    static constexpr auto columns() {
        using R = CategoryRow;
        return std::make_tuple(rows::column("id", &R::id), rows::column("server_id", &R::server_id), rows::column("name", &R::name),
                               rows::column("position", &R::position));
    }
};

// One tag on a server, so a server with several tags has one row per tag.
struct ServerTagRow {
    QString server_id, tag;
    static constexpr auto columns() {
        using R = ServerTagRow;
        return std::make_tuple(rows::column("server_id", &R::server_id), rows::column("tag", &R::tag));
    }
};

} // namespace corvel::backend
