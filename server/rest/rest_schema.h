#pragma once

#include "db/db_pool.h"

#include <QHash>
#include <QList>
#include <QString>

namespace corvel::server::rest {

struct Column {
    QString name;
    QString type; // as format_type() spells it: "uuid", "text[]", "timestamp with time zone"
};

struct ForeignKey {
    QString name;
    QString table, column;       // referencing side
    QString refTable, refColumn; // referenced side
};

struct Table {
    QString name;
    QList<Column> columns;
    QStringList primaryKey;
    const Column *column(const QString &name) const;
};

struct Function {
    QString name;
    QStringList argNames;
    QStringList argTypes;
    QString returnType;
    bool returnsSet = false;
};

// What the REST layer may name: tables, columns, keys and functions of schema "public", read
// from the catalog. Every identifier in a request is looked up here before it reaches SQL.
class SchemaCache {
public:
    QCoro::Task<QString> load(db::Pool &pool); // empty on success, else the reason
    // For tests and fuzzing without a database.
    void addTable(Table table) { m_tables.insert(table.name, std::move(table)); }

    const Table *table(const QString &name) const;
    QList<const ForeignKey *> keysBetween(const QString &from, const QString &to) const;
    QList<const Function *> functions(const QString &name) const;

private:
    QHash<QString, Table> m_tables;
    QList<ForeignKey> m_keys;
    QMultiHash<QString, Function> m_functions;
};

} // namespace corvel::server::rest
