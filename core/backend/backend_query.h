#pragma once

#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QString>
#include <QStringList>
#include <QUrlQuery>

namespace corvel::backend {

// One REST request to the backend: built fluently, rendered in the protocol's URL syntax.
//   Query::from("profiles").select("*").eq("id", uid).single()
class Query {
public:
    enum class Method { Get, Head, Post, Patch, Delete };

    static Query from(QString table);

    Query &select(QString columns = QStringLiteral("*"));
    Query &count(); // exact count of matching rows (with head(): count only)
    Query &head();

    Query &eq(const QString &column, const QString &value) { return filter(column, QStringLiteral("eq"), value); }
    Query &neq(const QString &column, const QString &value) { return filter(column, QStringLiteral("neq"), value); }
    Query &lt(const QString &column, const QString &value) { return filter(column, QStringLiteral("lt"), value); }
    Query &gte(const QString &column, const QString &value) { return filter(column, QStringLiteral("gte"), value); }
    Query &in(const QString &column, const QStringList &values);
    // An "or" of "and" groups: each group is a list of (column, operator, value).
    struct Condition { QString column, op, value; };
    Query &orAnd(const QList<QList<Condition>> &groups);

    Query &order(const QString &column, bool ascending = true);
    Query &limit(int n);
    Query &single();      // exactly one row, else error "PGRST116"
    Query &maybeSingle(); // at most one row; none gives null data

    Query &insert(QJsonValue rows, bool returning = false);
    Query &upsert(QJsonValue rows, const QString &onConflict, bool returning = false);
    Query &update(QJsonObject changes, bool returning = false);
    Query &remove(bool returning = false);

    Method method() const { return m_method; }
    QString table() const { return m_table; }
    QString path() const; // "/rest/v1/<table>?<query>"
    QList<std::pair<QByteArray, QByteArray>> headers() const;
    QByteArray body() const { return m_body; }
    bool wantsSingle() const { return m_single; }
    bool wantsMaybeSingle() const { return m_maybeSingle; }
    bool wantsCount() const { return m_count; }

    // A value as the URL grammar needs it: quoted when it holds , . : ( ) " \ or blanks.
    static QString quoteValue(const QString &value);

private:
    Query &filter(const QString &column, const QString &op, const QString &value);

    QString m_table;
    Method m_method = Method::Get;
    QList<std::pair<QString, QString>> m_params;
    QStringList m_prefer;
    QByteArray m_body;
    bool m_single = false;
    bool m_maybeSingle = false;
    bool m_count = false;
};

} // namespace corvel::backend
