/*
 * Reads the tables, columns, primary and foreign keys and functions of schema "public" from the
 * PostgreSQL catalog into SchemaCache, one query each, and answers lookups by name. Each structure
 * is cleared only after its own query has succeeded.
 */
#include "rest/rest_schema.h"

using namespace Qt::StringLiterals;

namespace corvel::server::rest {

// A linear scan that returns nullptr for an unknown name.
const Column *Table::column(const QString &name) const {
    for (const Column &c : columns)
        if (c.name == name) return &c;
    return nullptr;
}

// Points into the hash, so an addTable() or load() afterwards may leave it dangling.
const Table *SchemaCache::table(const QString &name) const {
    const auto it = m_tables.constFind(name);
    return it == m_tables.constEnd() ? nullptr : &*it;
}

// Matches keys in both directions; the caller tells which side holds the key by comparing table
// names.
QList<const ForeignKey *> SchemaCache::keysBetween(const QString &from, const QString &to) const {
    QList<const ForeignKey *> out;
    for (const ForeignKey &k : m_keys)
        if ((k.table == from && k.refTable == to) || (k.table == to && k.refTable == from)) out.append(&k);
    return out;
}

QList<const Function *> SchemaCache::functions(const QString &name) const {
    QList<const Function *> out;
    // Every overload stored under `name`, in the hash's order.
    for (auto it = m_functions.constFind(name); it != m_functions.constEnd() && it.key() == name; ++it)
        out.append(&*it);
    return out;
}

QCoro::Task<QString> SchemaCache::load(db::Pool &pool) {
    // Covers ordinary tables, views, partitioned tables and materialized views. attnum > 0 drops
    // system columns, and ordering by attnum keeps columns in declaration order.
    const auto columns = co_await pool.run(uR"(
        select c.relname, a.attname, format_type(a.atttypid, a.atttypmod)
        from pg_class c join pg_namespace n on n.oid = c.relnamespace
        join pg_attribute a on a.attrelid = c.oid and a.attnum > 0 and not a.attisdropped
        where n.nspname = 'public' and c.relkind in ('r', 'v', 'p', 'm')
        order by c.relname, a.attnum)"_s);
    if (!columns.ok()) co_return columns.error;
    m_tables.clear();
    for (int i = 0; i < columns.rows(); ++i) {
        // operator[] creates the table entry on its first column.
        Table &t = m_tables[columns.value(i, 0)];
        t.name = columns.value(i, 0);
        t.columns.append({columns.value(i, 1), columns.value(i, 2)});
    }
    // One row per key column, in key order. For a foreign key, `ra` is the referenced column at
    // the same position; for a primary key, both referenced sides are null.
    const auto keys = co_await pool.run(uR"(
        select con.conname, c.relname, a.attname, rc.relname, ra.attname, con.contype
        from pg_constraint con
        join pg_class c on c.oid = con.conrelid join pg_namespace n on n.oid = c.relnamespace
        join pg_attribute a on a.attrelid = con.conrelid and a.attnum = any(con.conkey)
        left join pg_class rc on rc.oid = con.confrelid
        left join pg_attribute ra on ra.attrelid = con.confrelid and ra.attnum = con.confkey[array_position(con.conkey, a.attnum)]
        where n.nspname = 'public' and con.contype in ('p', 'f')
        order by con.conname, array_position(con.conkey, a.attnum))"_s);
    if (!keys.ok()) co_return keys.error;
    m_keys.clear();
    QHash<QString, int> keyColumns;
    for (int i = 0; i < keys.rows(); ++i) {
        // A composite primary key appends its columns one row at a time, in key order.
        if (keys.value(i, 5) == u"p") {
            m_tables[keys.value(i, 1)].primaryKey.append(keys.value(i, 2));
        } else if (++keyColumns[keys.value(i, 0)] == 1) {
            m_keys.append({keys.value(i, 0), keys.value(i, 1), keys.value(i, 2), keys.value(i, 3), keys.value(i, 4)});
        }
    }
    // Only single-column keys relate tables for embedding.
    m_keys.removeIf([&](const ForeignKey &k) { return keyColumns.value(k.name) != 1 || !m_tables.contains(k.refTable); });

    // Keeps as many argument names as there are input types. prokind 'f' leaves out procedures,
    // aggregates and window functions.
    const auto functions = co_await pool.run(uR"(
        select p.proname, coalesce(array_to_string(p.proargnames[1:p.pronargs], ','), ''),
               coalesce((select string_agg(format_type(t, null), ',' order by o)
                         from unnest(p.proargtypes) with ordinality as u(t, o)), ''),
               format_type(p.prorettype, null), p.proretset
        from pg_proc p join pg_namespace n on n.oid = p.pronamespace
        where n.nspname = 'public' and p.prokind = 'f' and p.prorettype <> 'trigger'::regtype)"_s);
    if (!functions.ok()) co_return functions.error;
    m_functions.clear();
    for (int i = 0; i < functions.rows(); ++i) {
        Function f{functions.value(i, 0), {}, {}, functions.value(i, 3), functions.value(i, 4) == u"t"};
        // A function with no arguments gets empty lists rather than [""], so it matches an empty
        // request body in call().
        if (!functions.value(i, 1).isEmpty()) f.argNames = functions.value(i, 1).split(u',');
        if (!functions.value(i, 2).isEmpty()) f.argTypes = functions.value(i, 2).split(u',');
        m_functions.insert(f.name, f);
    }
    co_return QString();
}

} // namespace corvel::server::rest
