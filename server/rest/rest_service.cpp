/*
 * Answers REST requests under /rest/v1/ with one SQL statement each, run as the caller through
 * m_pool.runAs. handle dispatches by path and method to read, write or call. Each builds statement
 * text only from names found in SchemaCache and quoted, while every value goes through Sql::bind
 * as a numbered parameter. Builder turns parsed select lists and filter trees into SQL; the main
 * table is always aliased _t, and embeds get _e1, _e2 and so on within one statement. The database
 * returns the rows as JSON text, which rowsResponse wraps, and errorResponse maps SQLSTATE codes
 * to HTTP statuses.
 */
#include "rest/rest_service.h"

#include "rest/rest_query.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QSet>
#include <QUrlQuery>

using namespace Qt::StringLiterals;

namespace corvel::server::rest {
namespace {

// Embedded quotes are doubled: a"b becomes "a""b".
QString quoteIdent(const QString &name) { return u'"' + QString(name).replace(u'"', u"\"\""_s) + u'"'; }

QString pgArrayLiteral(const QStringList &values) {
    QStringList quoted;
    // Every element is quoted with backslashes and quotes escaped, so [a, b"c] becomes
    // {"a","b\"c"}.
    for (QString v : values) quoted.append(u'"' + v.replace(u'\\', u"\\\\"_s).replace(u'"', u"\\\""_s) + u'"');
    return u'{' + quoted.join(u',') + u'}';
}

struct Fault {
    int status = 400;
    QString code, message, details;
};

// Collects the statement's parameters; values never become SQL text.
struct Sql {
    // The value at index n-1 binds to $n.
    QStringList params;
    // A null QString binds SQL NULL; every other value, even an empty text, binds as text.
    QString bind(const QString &value, const QString &type = {}, bool nullable = false) {
        // A null value binds an empty text unless `nullable` is set; only call() asks for SQL
        // NULL.
        params.append(value.isNull() && !nullable ? QStringLiteral("") : value);
        // The third value with type "uuid" is written as $3::uuid, so the database parses the text
        // as that type.
        return u'$' + QString::number(params.size()) + (type.isEmpty() ? QString() : u"::"_s + type);
    }
};

struct Prefer {
    QString returning = u"minimal"_s;
    bool count = false;
    QString resolution;
    bool missingDefault = false;
};

// Reads every Prefer header, item by item. Any count= value turns counting on; any non-empty
// resolution makes write() add ON CONFLICT.
Prefer parsePrefer(const http::Request &request) {
    Prefer p;
    for (const auto &[key, value] : request.headers) {
        if (key.compare("prefer", Qt::CaseInsensitive) != 0) continue;
        for (const QByteArray &raw : value.split(',')) {
            const QByteArray item = raw.trimmed();
            if (item.startsWith("return=")) p.returning = QString::fromLatin1(item.mid(7));
            else if (item.startsWith("count=")) p.count = true;
            else if (item.startsWith("resolution=")) p.resolution = QString::fromLatin1(item.mid(11));
            else if (item == "missing=default") p.missingDefault = true;
        }
    }
    return p;
}

// Holds the statement's Sql, so all the parts it builds share one parameter numbering. Create one
// per statement so that embed aliases stay unique.
class Builder {
public:
    Builder(const SchemaCache &schema, Sql &sql) : m_schema(schema), m_sql(sql) {}

    // The select list of `table` under `alias`; conditions that !inner embeds add go to `inner`.
    std::optional<QString> projection(const Table &table, const QString &alias, const QList<SelectItem> &items,
                                      QStringList *inner, Fault *fault) {
        QStringList out;
        for (const SelectItem &item : items) {
            switch (item.kind) {
            case SelectItem::Star:
                out.append(alias + u".*"_s);
                break;
            case SelectItem::Count:
                *fault = {400, u"PGRST100"_s, u"count() is only supported inside an embedded resource"_s, {}};
                return std::nullopt;
            case SelectItem::Column:
                // Unknown columns are refused before any SQL exists; without an alias the output
                // key is the column name.
                if (!table.column(item.name)) return missingColumn(table, item.name, fault);
                out.append(alias + u'.' + quoteIdent(item.name) + u" as "_s +
                           quoteIdent(item.alias.isEmpty() ? item.name : item.alias));
                break;
            case SelectItem::Embed: {
                auto expr = embed(table, alias, item, inner, fault);
                if (!expr) return std::nullopt;
                out.append(*expr + u" as "_s + quoteIdent(item.alias.isEmpty() ? item.name : item.alias));
                break;
            }
            }
        }
        return out.join(u", "_s);
    }

    std::optional<QString> where(const Table &table, const QString &alias, const Filter &f, Fault *fault) {
        if (!f.isLeaf) {
            QStringList parts;
            for (const Filter &c : f.children) {
                auto part = where(table, alias, c, fault);
                if (!part) return std::nullopt;
                // Each child is parenthesised so and/or precedence cannot mix across levels.
                parts.append(u'(' + *part + u')');
            }
            const QString joined = parts.join(f.isOr ? u" or "_s : u" and "_s);
            return f.negate ? u"not ("_s + joined + u')' : joined;
        }
        const Column *col = table.column(f.column);
        if (!col) return missingColumn(table, f.column, fault);
        const QString lhs = alias + u'.' + quoteIdent(f.column);
        static const QHash<QString, QString> cmp = {{u"eq"_s, u"="_s}, {u"neq"_s, u"<>"_s}, {u"gt"_s, u">"_s},
                                                   {u"gte"_s, u">="_s}, {u"lt"_s, u"<"_s}, {u"lte"_s, u"<="_s}};
        QString expr;
        if (cmp.contains(f.op)) {
            // The value is cast to the column's type, so "eq.5" on an integer id gives _t."id" =
            // $1::integer.
            expr = lhs + u' ' + cmp[f.op] + u' ' + m_sql.bind(f.value, col->type);
        } else if (f.op == u"like" || f.op == u"ilike") {
            // The column is compared as text and '*' becomes '%', so "like.*son" binds the pattern
            // %son.
            expr = lhs + u"::text "_s + f.op + u' ' + m_sql.bind(QString(f.value).replace(u'*', u'%'));
        } else if (f.op == u"is") {
            expr = lhs + u" is "_s + f.value; // one of null/true/false/unknown, checked by the parser
        } else { // in
            // "in.(1,2)" on an integer column gives _t."id" = any($1::text[]::integer[]) with $1 =
            // {"1","2"}; an empty list matches nothing.
            expr = f.values.isEmpty() ? u"false"_s
                                      : lhs + u" = any("_s + m_sql.bind(pgArrayLiteral(f.values), u"text[]"_s) +
                                            u"::"_s + col->type + u"[])"_s;
        }
        return f.negate ? u"not ("_s + expr + u')' : expr;
    }

    std::optional<QString> missingColumn(const Table &table, const QString &name, Fault *fault) {
        *fault = {400, u"42703"_s, u"column %1.%2 does not exist"_s.arg(table.name, name), {}};
        return std::nullopt;
    }

private:
    std::optional<QString> embed(const Table &parent, const QString &parentAlias, const SelectItem &item,
                                 QStringList *inner, Fault *fault) {
        const Table *target = m_schema.table(item.name);
        // An unknown target table leaves no keys, so it is reported below as a missing
        // relationship.
        QList<const ForeignKey *> keys = target ? m_schema.keysBetween(parent.name, item.name) : QList<const ForeignKey *>();
        if (!item.hint.isEmpty())
            keys.removeIf([&](const ForeignKey *k) { return k->name != item.hint && k->column != item.hint; });
        if (keys.isEmpty()) {
            *fault = {400, u"PGRST200"_s,
                      u"Could not find a relationship between '%1' and '%2' in the schema cache"_s.arg(parent.name, item.name), {}};
            return std::nullopt;
        }
        // Two keys between the same tables are ambiguous; the client must add a !hint.
        if (keys.size() > 1) {
            *fault = {300, u"PGRST201"_s,
                      u"Could not embed because more than one relationship was found for '%1' and '%2'"_s.arg(parent.name, item.name), {}};
            return std::nullopt;
        }
        const ForeignKey *key = keys.first();
        // Each embed gets its own alias, so nested subqueries can refer to their parent by its
        // alias.
        const QString alias = u"_e"_s + QString::number(++m_aliases);
        // The parent holds the key, so each parent row has at most one target row and the result
        // is an object; otherwise it is an array. A self-referencing key counts as to-one.
        const bool toOne = key->table == parent.name && key->refTable == item.name;
        // For posts embedding users through posts.author_id, this gives _e1."id" = _t."author_id".
        const QString cond = toOne ? alias + u'.' + quoteIdent(key->refColumn) + u" = "_s + parentAlias + u'.' + quoteIdent(key->column)
                                   : alias + u'.' + quoteIdent(key->column) + u" = "_s + parentAlias + u'.' + quoteIdent(key->refColumn);
        const QString from = u"public."_s + quoteIdent(target->name) + u' ' + alias;
        // !inner becomes an EXISTS test on the parent's rows, which the caller adds to its own
        // filter.
        if (item.inner) inner->append(u"exists (select 1 from "_s + from + u" where "_s + cond + u')');
        if (item.children.size() == 1 && item.children.first().kind == SelectItem::Count)
            return u"(select json_build_array(json_build_object('count', count(*))) from "_s + from + u" where "_s + cond + u')';
        QStringList childInner;
        auto proj = projection(*target, alias, item.children, &childInner, fault);
        if (!proj) return std::nullopt;
        QString where = cond;
        // The !inner embeds of this embed narrow this subquery, not the outer one.
        for (const QString &c : childInner) where += u" and "_s + c;
        const QString row = alias + u"_r"_s;
        const QString sub = u"(select "_s + *proj + u" from "_s + from + u" where "_s + where + u") "_s + row;
        // A to-one embed yields null when no row matches, and a to-many embed yields [] instead of
        // null.
        return toOne ? u"(select row_to_json("_s + row + u") from "_s + sub + u')'
                     : u"coalesce((select json_agg("_s + row + u") from "_s + sub + u"), '[]'::json)"_s;
    }

    const SchemaCache &m_schema;
    Sql &m_sql;
    int m_aliases = 0;
};

// Leaves of a filter tree (its depth is bounded by the parser).
int countConditions(const Filter &f) {
    if (f.isLeaf) return 1;
    int n = 0;
    for (const Filter &c : f.children) n += countConditions(c);
    return n;
}

// Everything of the query string that narrows rows: column filters and or=/and= trees.
std::optional<QString> buildWhere(const Table &table, const QUrlQuery &query, Builder &b, Fault *fault) {
    // These keys are not filters; every other key of the query string names a column, or or/and.
    static const QStringList reserved = {u"select"_s, u"order"_s, u"limit"_s, u"offset"_s, u"on_conflict"_s,
                                         u"columns"_s, u"apikey"_s};
    const auto items = query.queryItems(QUrl::FullyDecoded);
    // Refuses a query with too many filter items before any of them is parsed.
    if (std::count_if(items.begin(), items.end(), [](const auto &item) { return !reserved.contains(item.first); }) > kMaxConditions) {
        *fault = {400, u"PGRST100"_s, u"more than %1 filter conditions"_s.arg(kMaxConditions), {}};
        return std::nullopt;
    }
    QStringList parts;
    int conditions = 0;
    for (const auto &[key, value] : items) {
        if (reserved.contains(key)) continue;
        ParseError perr;
        std::optional<Filter> f;
        if (key == u"or" || key == u"and" || key == u"not.or" || key == u"not.and")
            f = parseLogic(key.endsWith(u"or"), key.startsWith(u"not."), value, &perr);
        else
            f = parseFilter(key, value, &perr);
        if (!f) {
            *fault = {400, perr.code, perr.message, perr.details};
            return std::nullopt;
        }
        // The count runs over all query items together, so many small trees cannot pass the bound
        // between them.
        conditions += countConditions(*f);
        if (conditions > kMaxConditions) {
            *fault = {400, u"PGRST100"_s, u"more than %1 filter conditions"_s.arg(kMaxConditions), {}};
            return std::nullopt;
        }
        auto sql = b.where(table, u"_t"_s, *f, fault);
        if (!sql) return std::nullopt;
        parts.append(u'(' + *sql + u')');
    }
    // With no filters, every row the caller may see qualifies.
    return parts.isEmpty() ? u"true"_s : parts.join(u" and "_s);
}

http::Response faultResponse(const Fault &f) { return protocolError(f.status, f.code, f.message, f.details); }

bool wantsObject(const http::Request &request) {
    return request.header("accept").contains("application/vnd.pgrst.object+json");
}

// Rows as the client asked for them: an array, or exactly one object.
http::Response rowsResponse(int status, const QByteArray &json, qint64 rows, const http::Request &request,
                            std::optional<qint64> total = std::nullopt) {
    http::Response r;
    r.status = status;
    if (wantsObject(request)) {
        // An object response needs exactly one row; otherwise the answer is 406.
        if (rows != 1)
            return protocolError(406, u"PGRST116"_s, u"JSON object requested, multiple (or no) rows returned"_s,
                                 u"The result contains %1 rows"_s.arg(rows));
        const QJsonArray arr = QJsonDocument::fromJson(json).array();
        r.body = QJsonDocument(arr.first().toObject()).toJson(QJsonDocument::Compact);
        r.contentType = "application/vnd.pgrst.object+json; charset=utf-8";
    } else {
        r.body = json;
        r.contentType = "application/json; charset=utf-8";
    }
    const QByteArray range = rows > 0 ? "0-" + QByteArray::number(rows - 1) : "*";
    r.headers.append({"Content-Range", range + '/' + (total ? QByteArray::number(*total) : "*")});
    return r;
}

} // namespace

http::Response protocolError(int status, const QString &code, const QString &message, const QString &details,
                             const QString &hint) {
    // An empty details or hint becomes JSON null.
    return http::Response::json(status, {{u"code"_s, code},
                                         {u"details"_s, details.isEmpty() ? QJsonValue() : QJsonValue(details)},
                                         {u"hint"_s, hint.isEmpty() ? QJsonValue() : QJsonValue(hint)},
                                         {u"message"_s, message}});
}

http::Response errorResponse(const db::QueryResult &result, const db::Caller &caller) {
    const QString s = result.sqlState;
    int status = 400;
    // Specific codes are tested before their classes, so 23505 (unique violation) gives 409 before
    // the 23 class gives 400. Codes matched by no branch stay 400.
    if (s.isEmpty()) status = 503; // no answer from the database at all
    else if (s == u"42501") status = caller.role == u"anon" ? 401 : 403;
    else if (s == u"23503" || s == u"23505") status = 409;
    else if (s == u"42883" || s == u"42P01") status = 404;
    else if (s.startsWith(u"08") || s.startsWith(u"53")) status = 503;
    else if (s.startsWith(u"54")) status = 413;
    else if (s == u"57014") status = 500; // cancelled by the statement timeout
    else if (s == u"P0001" || s.startsWith(u"22") || s.startsWith(u"23") || s.startsWith(u"42")) status = 400;
    else if (s.startsWith(u"25") || s.startsWith(u"40") || s.startsWith(u"XX") || s.startsWith(u"P0")) status = 500;
    return protocolError(status, s.isEmpty() ? u"PGRST000"_s : s, result.error, result.detail, result.hint);
}

QCoro::Task<http::Response> RestService::handle(http::Request request, db::Caller caller) {
    const QString path = request.url.path();
    // Whatever follows the "/rest/v1/" prefix: a table name, or "rpc/" and a function name.
    const QString rest = path.mid(QStringLiteral("/rest/v1/").size());
    if (rest.startsWith(u"rpc/")) {
        if (request.method != QHttpServerRequest::Method::Post)
            co_return protocolError(405, u"PGRST101"_s, u"Only POST is supported for function calls here"_s);
        co_return co_await call(request, caller, rest.mid(4));
    }
    // The name must match a cached table exactly; a schema-qualified name is not found.
    const Table *table = m_schema.table(rest);
    if (!table)
        co_return protocolError(404, u"PGRST205"_s, u"Could not find the table 'public.%1' in the schema cache"_s.arg(rest));
    switch (request.method) {
    case QHttpServerRequest::Method::Get:
    case QHttpServerRequest::Method::Head:
        co_return co_await read(request, caller, *table);
    case QHttpServerRequest::Method::Post:
    case QHttpServerRequest::Method::Patch:
    case QHttpServerRequest::Method::Delete:
        co_return co_await write(request, caller, *table);
    default:
        co_return protocolError(405, u"PGRST101"_s, u"Unsupported HTTP method"_s);
    }
}

QCoro::Task<http::Response> RestService::read(const http::Request &request, const db::Caller &caller, const Table &table) {
    const QUrlQuery query(request.url);
    Sql sql;
    Builder b(m_schema, sql);
    Fault fault;
    ParseError perr;
    // A missing ?select= gives an empty text, which parses to "*".
    const auto items = parseSelect(query.queryItemValue(u"select"_s, QUrl::FullyDecoded), &perr);
    if (!items) co_return protocolError(400, perr.code, perr.message);
    QStringList inner;
    const auto proj = b.projection(table, u"_t"_s, *items, &inner, &fault);
    if (!proj) co_return faultResponse(fault);
    auto where = buildWhere(table, query, b, &fault);
    if (!where) co_return faultResponse(fault);
    // The total ignores !inner embeds, so it counts the rows that the filters alone let through.
    const QString countWhere = *where;
    for (const QString &c : inner) *where += u" and "_s + c;

    QString order;
    if (query.hasQueryItem(u"order"_s)) {
        const auto terms = parseOrder(query.queryItemValue(u"order"_s, QUrl::FullyDecoded), &perr);
        if (!terms) co_return protocolError(400, perr.code, perr.message);
        QStringList parts;
        for (const OrderTerm &t : *terms) {
            // Order columns are checked against the table, like select and filter columns.
            if (!table.column(t.column)) co_return faultResponse({400, u"42703"_s, u"column %1.%2 does not exist"_s.arg(table.name, t.column), {}});
            QString part = u"_t."_s + quoteIdent(t.column) + (t.descending ? u" desc"_s : u" asc"_s);
            if (t.nullsFirst) part += *t.nullsFirst ? u" nulls first"_s : u" nulls last"_s;
            parts.append(part);
        }
        if (!parts.isEmpty()) order = u" order by "_s + parts.join(u", "_s);
    }
    QString page;
    // Only non-negative integers are accepted, and they enter the text as numbers; for example
    // limit=10&offset=20 gives " limit 10 offset 20".
    for (const QString &name : {u"limit"_s, u"offset"_s}) {
        if (!query.hasQueryItem(name)) continue;
        bool ok = false;
        const qint64 n = query.queryItemValue(name).toLongLong(&ok);
        if (!ok || n < 0) co_return protocolError(400, u"PGRST100"_s, u"failed to parse %1 (%2)"_s.arg(name, query.queryItemValue(name)));
        page += u' ' + name + u' ' + QString::number(n);
    }
    const bool count = parsePrefer(request).count;
    const QString from = u" from public."_s + quoteIdent(table.name) + u" _t where "_s;
    QString statement = u"select coalesce(json_agg(_r), '[]')::text, count(*)"_s;
    // The count subquery reuses the same $n placeholders as the main query, so no extra parameters
    // are bound.
    if (count) statement += u", (select count(*)"_s + from + countWhere + u')';
    // One result row holds the JSON array text, the number of rows in it and, when counted, the
    // total.
    statement += u" from (select "_s + *proj + from + *where + order + page + u") _r"_s;

    const db::QueryResult result = co_await m_pool.runAs(caller, statement, sql.params);
    if (!result.ok()) co_return errorResponse(result, caller);
    std::optional<qint64> total;
    if (count) total = result.value(0, 2).toLongLong();
    http::Response r = rowsResponse(200, result.bytes(0, 0), result.value(0, 1).toLongLong(), request, total);
    // HEAD runs the same query and drops only the body.
    if (request.method == QHttpServerRequest::Method::Head) r.body.clear();
    co_return r;
}

QCoro::Task<http::Response> RestService::write(const http::Request &request, const db::Caller &caller, const Table &table) {
    const QUrlQuery query(request.url);
    const Prefer prefer = parsePrefer(request);
    // With return=representation the statement is wrapped in a CTE at the end; otherwise only the
    // affected count is returned.
    const bool representation = prefer.returning == u"representation";
    Sql sql;
    Builder b(m_schema, sql);
    Fault fault;
    ParseError perr;
    const QString target = u"public."_s + quoteIdent(table.name);

    QString projection = u"_t.*"_s;
    QStringList inner;
    // ?select= is read only when rows are returned.
    if (representation && query.hasQueryItem(u"select"_s)) {
        const auto items = parseSelect(query.queryItemValue(u"select"_s, QUrl::FullyDecoded), &perr);
        if (!items) co_return protocolError(400, perr.code, perr.message);
        auto proj = b.projection(table, u"_t"_s, *items, &inner, &fault);
        if (!proj) co_return faultResponse(fault);
        projection = *proj;
    }

    QString statement;
    if (request.method == QHttpServerRequest::Method::Post) {
        QJsonParseError jerr;
        const QJsonDocument body = QJsonDocument::fromJson(request.body, &jerr);
        QJsonArray rows;
        // A single object becomes a one-row array; anything else is refused with the JSON parser's
        // message.
        if (body.isObject()) rows.append(body.object());
        else if (body.isArray()) rows = body.array();
        else co_return protocolError(400, u"PGRST102"_s, u"Empty or invalid json"_s, jerr.errorString());
        QStringList columns;
        if (query.hasQueryItem(u"columns"_s)) {
            // With ?columns= the listed names are used as given, with quotes removed; the body's
            // keys are not looked at here.
            columns = query.queryItemValue(u"columns"_s, QUrl::FullyDecoded).split(u',', Qt::SkipEmptyParts);
            for (QString &c : columns) c = c.trimmed().remove(u'"');
        } else {
            // Each key is checked against the table as it is met, so a body of many made-up keys
            // is refused at the first one rather than collected first.
            QSet<QString> seen;
            for (const QJsonValue &row : std::as_const(rows)) {
                if (!row.isObject()) co_return protocolError(400, u"PGRST102"_s, u"All object keys must match"_s);
                const QJsonObject object = row.toObject();
                for (auto it = object.begin(); it != object.end(); ++it) {
                    if (seen.contains(it.key())) continue;
                    if (!table.column(it.key()))
                        co_return protocolError(400, u"PGRST204"_s, u"Could not find the '%1' column of '%2' in the schema cache"_s.arg(it.key().left(63), table.name));
                    seen.insert(it.key());
                    columns.append(it.key());
                }
            }
        }
        for (const QString &c : std::as_const(columns))
            if (!table.column(c))
                co_return protocolError(400, u"PGRST204"_s, u"Could not find the '%1' column of '%2' in the schema cache"_s.arg(c, table.name));
        if (rows.isEmpty() || columns.isEmpty()) {
            // An empty array is answered without the database. Rows whose objects have no keys go
            // on to "default values".
            if (rows.isEmpty()) co_return rowsResponse(201, "[]", 0, request);
        }
        QStringList quoted;
        for (const QString &c : std::as_const(columns)) quoted.append(quoteIdent(c));
        const QString cols = quoted.join(u", "_s);
        // The whole body is bound once as json, and json_populate_recordset spreads it into rows;
        // a row lacking a key inserts NULL for that column.
        statement = u"insert into "_s + target + u" as _t "_s +
                    (columns.isEmpty() ? u"default values"_s
                                       : u'(' + cols + u") select "_s + cols + u" from json_populate_recordset(null::"_s +
                                             target + u", "_s +
                                             sql.bind(QString::fromUtf8(QJsonDocument(rows).toJson(QJsonDocument::Compact)), u"json"_s) +
                                             u')');
        if (!prefer.resolution.isEmpty()) {
            // Conflicts are judged on the primary key unless ?on_conflict= names other columns.
            QStringList conflict = table.primaryKey;
            if (query.hasQueryItem(u"on_conflict"_s))
                conflict = query.queryItemValue(u"on_conflict"_s, QUrl::FullyDecoded).split(u',', Qt::SkipEmptyParts);
            QStringList conflictQuoted, sets;
            for (QString c : conflict) {
                c = c.trimmed();
                if (!table.column(c)) co_return faultResponse({400, u"42703"_s, u"column %1.%2 does not exist"_s.arg(table.name, c), {}});
                conflictQuoted.append(quoteIdent(c));
            }
            // The conflict columns are equal by definition, so only the others are written.
            for (const QString &c : std::as_const(columns))
                if (!conflict.contains(c)) sets.append(quoteIdent(c) + u" = excluded."_s + quoteIdent(c));
            // merge-duplicates updates the columns outside the conflict key; every other
            // resolution, or no such column, gives "do nothing".
            statement += u" on conflict ("_s + conflictQuoted.join(u", "_s) + u") do "_s +
                         (prefer.resolution == u"merge-duplicates" && !sets.isEmpty() ? u"update set "_s + sets.join(u", "_s)
                                                                                      : u"nothing"_s);
        }
    } else {
        // Without filters, the condition is "true", so PATCH and DELETE reach every row the caller
        // may touch.
        auto where = buildWhere(table, query, b, &fault);
        if (!where) co_return faultResponse(fault);
        if (request.method == QHttpServerRequest::Method::Patch) {
            const QJsonDocument body = QJsonDocument::fromJson(request.body);
            if (!body.isObject()) co_return protocolError(400, u"PGRST102"_s, u"Empty or invalid json"_s);
            QStringList quoted;
            for (const QString &c : body.object().keys()) {
                if (!table.column(c))
                    co_return protocolError(400, u"PGRST204"_s, u"Could not find the '%1' column of '%2' in the schema cache"_s.arg(c, table.name));
                quoted.append(quoteIdent(c));
            }
            // An empty object has nothing to set, so it is answered without the database.
            if (quoted.isEmpty()) co_return representation ? rowsResponse(200, "[]", 0, request) : http::Response{204, {}, {}, {}};
            statement = u"update "_s + target + u" as _t set ("_s + quoted.join(u", "_s) + u") = (select "_s +
                        quoted.join(u", "_s) + u" from json_populate_record(null::"_s + target + u", "_s +
                        sql.bind(QString::fromUtf8(request.body), u"json"_s) + u")) where "_s + *where;
        } else {
            statement = u"delete from "_s + target + u" as _t where "_s + *where;
        }
    }

    // POST answers 201; the others answer 200 with rows, or 204 without.
    const int okStatus = request.method == QHttpServerRequest::Method::Post ? 201 : 200;
    if (!representation) {
        const db::QueryResult result = co_await m_pool.runAs(caller, statement, sql.params);
        if (!result.ok()) co_return errorResponse(result, caller);
        http::Response r{okStatus == 201 ? 201 : 204, {}, {}, {}};
        r.headers.append({"Content-Range", "*/" + QByteArray::number(result.affected())});
        co_return r;
    }
    QString select = projection;
    QString filter;
    for (const QString &c : inner) filter += (filter.isEmpty() ? u" where "_s : u" and "_s) + c;
    // The CTE's rows are named _t again, so the projection and the !inner conditions built for _t
    // apply to the written rows.
    statement = u"with _w as ("_s + statement + u" returning _t.*) select coalesce(json_agg(_r), '[]')::text, count(*) from (select "_s +
                select + u" from _w _t"_s + filter + u") _r"_s;
    const db::QueryResult result = co_await m_pool.runAs(caller, statement, sql.params);
    if (!result.ok()) co_return errorResponse(result, caller);
    co_return rowsResponse(okStatus, result.bytes(0, 0), result.value(0, 1).toLongLong(), request);
}

QCoro::Task<http::Response> RestService::call(const http::Request &request, const db::Caller &caller, const QString &name) {
    QJsonObject args;
    if (!request.body.trimmed().isEmpty()) {
        const QJsonDocument body = QJsonDocument::fromJson(request.body);
        if (!body.isObject()) co_return protocolError(400, u"PGRST102"_s, u"Empty or invalid json"_s);
        args = body.object();
    }
    // An overload matches when its argument names, sorted, equal the body's keys, sorted.
    // {"b":1,"a":2} matches f(a,b), and if several overloads match, the last one wins.
    QStringList given = args.keys();
    given.sort();
    const Function *fn = nullptr;
    for (const Function *candidate : m_schema.functions(name)) {
        QStringList names = candidate->argNames;
        names.sort();
        if (names == given) fn = candidate;
    }
    if (!fn)
        co_return protocolError(404, u"PGRST202"_s,
                                u"Could not find the function public.%1(%2) in the schema cache"_s.arg(name, given.join(u", "_s)),
                                u"Searched for the function public.%1 with parameters %2 or with a single unnamed json/jsonb parameter, but no matches were found in the schema cache."_s
                                    .arg(name, given.join(u", "_s)));
    Sql sql;
    QStringList bound;
    for (qsizetype i = 0; i < fn->argNames.size(); ++i) {
        const QJsonValue v = args.value(fn->argNames[i]);
        QString text;
        if (v.isString()) text = v.toString();
        else if (v.isNull() || v.isUndefined()) text = QString(); // SQL NULL, not the text of an empty object
        else if (v.isBool()) text = v.toBool() ? u"true"_s : u"false"_s;
        else if (v.isDouble()) text = QString::fromUtf8(QJsonDocument(QJsonArray{v}).toJson(QJsonDocument::Compact)).mid(1).chopped(1);
        else text = QString::fromUtf8(v.isArray() ? QJsonDocument(v.toArray()).toJson(QJsonDocument::Compact)
                                                  : QJsonDocument(v.toObject()).toJson(QJsonDocument::Compact));
        const QString type = fn->argTypes.value(i);
        QString value;
        // ["a","b"] for a text[] argument becomes {a,b}, with the elements kept in order; an empty
        // array becomes '{}'.
        if (v.isArray() && type.endsWith(u"[]")) // a JSON array for an array argument, element by element
            value = u"coalesce((select array_agg(_e order by _n) from jsonb_array_elements_text(%1) with ordinality _a(_e, _n)), '{}')::%2"_s
                        .arg(sql.bind(text, u"jsonb"_s), type);
        else value = sql.bind(text, type, v.isNull() || v.isUndefined());
        // Named notation, so arguments bind by name whatever their order in the call.
        bound.append(quoteIdent(fn->argNames[i]) + u" := "_s + value);
    }
    const QString invocation = u"public."_s + quoteIdent(fn->name) + u'(' + bound.join(u", "_s) + u')';
    QString statement;
    // A void function's result is discarded and answered with 204. A set-returning function is
    // aggregated into a JSON array, and any other function's value is turned into JSON.
    if (fn->returnType == u"void") statement = u"select "_s + invocation;
    else if (fn->returnsSet) statement = u"select coalesce(json_agg(_r), '[]')::text from "_s + invocation + u" _r"_s;
    else statement = u"select to_json("_s + invocation + u")::text"_s;
    const db::QueryResult result = co_await m_pool.runAs(caller, statement, sql.params);
    if (!result.ok()) co_return errorResponse(result, caller);
    if (fn->returnType == u"void") co_return http::Response{204, {}, {}, {}};
    co_return http::Response{200, "application/json; charset=utf-8", result.bytes(0, 0), {}};
}

} // namespace corvel::server::rest
