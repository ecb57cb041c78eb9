#include "rest/rest_query.h"

using namespace Qt::StringLiterals;

namespace corvel::server::rest {
namespace {

const QStringList kOperators = {u"eq"_s, u"neq"_s, u"gt"_s, u"gte"_s, u"lt"_s, u"lte"_s,
                                u"like"_s, u"ilike"_s, u"is"_s, u"in"_s};

bool isIdentifier(const QString &s) {
    if (s.isEmpty() || s.size() > 63) return false;
    for (QChar c : s)
        if (!(c.isLetterOrNumber() || c == u'_')) return false;
    return !s[0].isDigit();
}

// Splits at commas that are outside parentheses and double quotes.
std::optional<QStringList> splitTopLevel(const QString &text) {
    QStringList parts;
    QString current;
    int depth = 0;
    bool quoted = false;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text[i];
        if (quoted) {
            current += c;
            if (c == u'\\' && i + 1 < text.size()) current += text[++i];
            else if (c == u'"') quoted = false;
            continue;
        }
        if (c == u'"') quoted = true;
        else if (c == u'(') ++depth;
        else if (c == u')' && --depth < 0) return std::nullopt;
        if (c == u',' && depth == 0) {
            parts.append(current);
            current.clear();
        } else {
            current += c;
        }
    }
    if (depth != 0 || quoted) return std::nullopt;
    parts.append(current);
    return parts;
}

QString unquote(const QString &v) {
    if (v.size() < 2 || !v.startsWith(u'"') || !v.endsWith(u'"')) return v;
    QString out;
    for (qsizetype i = 1; i + 1 < v.size(); ++i) {
        if (v[i] == u'\\' && i + 2 < v.size()) ++i;
        out += v[i];
    }
    return out;
}

std::optional<SelectItem> parseSelectItem(QString text, ParseError *error, int depth) {
    text = text.trimmed();
    SelectItem item;
    if (text == u"*") {
        item.kind = SelectItem::Star;
        return item;
    }
    // alias:rest — the alias ends at the first ':' that is not part of '::'.
    if (const qsizetype colon = text.indexOf(u':'); colon > 0 && text.mid(colon, 2) != u"::") {
        item.alias = text.left(colon);
        text = text.mid(colon + 1);
        if (!isIdentifier(item.alias)) return *error = {u"PGRST100"_s, u"failed to parse select parameter (%1)"_s.arg(item.alias), {}}, std::nullopt;
    }
    const qsizetype open = text.indexOf(u'(');
    if (open < 0) {
        if (text == u"count" && depth > 0) {
            item.kind = SelectItem::Count;
            return item;
        }
        if (!isIdentifier(text)) return *error = {u"PGRST100"_s, u"failed to parse select parameter (%1)"_s.arg(text), {}}, std::nullopt;
        item.name = text;
        return item;
    }
    if (!text.endsWith(u')') || depth >= 4)
        return *error = {u"PGRST100"_s, u"failed to parse select parameter (%1)"_s.arg(text), {}}, std::nullopt;
    item.kind = SelectItem::Embed;
    QStringList head = text.left(open).split(u'!');
    item.name = head.takeFirst();
    for (const QString &h : head) {
        if (h == u"inner") item.inner = true;
        else if (h == u"left") item.inner = false;
        else item.hint = h;
    }
    if (!isIdentifier(item.name) || (!item.hint.isEmpty() && !isIdentifier(item.hint)))
        return *error = {u"PGRST100"_s, u"failed to parse select parameter (%1)"_s.arg(text), {}}, std::nullopt;
    const QString inside = text.mid(open + 1, text.size() - open - 2);
    const auto parts = splitTopLevel(inside);
    if (!parts) return *error = {u"PGRST100"_s, u"failed to parse select parameter (%1)"_s.arg(text), {}}, std::nullopt;
    for (const QString &p : *parts) {
        if (p.trimmed().isEmpty()) continue;
        auto child = parseSelectItem(p, error, depth + 1);
        if (!child) return std::nullopt;
        item.children.append(*child);
    }
    if (item.children.isEmpty()) item.children.append(SelectItem{SelectItem::Star, {}, {}, {}, false, {}});
    return item;
}

} // namespace

std::optional<QList<SelectItem>> parseSelect(const QString &text, ParseError *error) {
    const auto parts = splitTopLevel(text);
    if (!parts) return *error = {u"PGRST100"_s, u"failed to parse select parameter (%1)"_s.arg(text), {}}, std::nullopt;
    QList<SelectItem> items;
    for (const QString &p : *parts) {
        if (p.trimmed().isEmpty()) continue;
        auto item = parseSelectItem(p, error, 0);
        if (!item) return std::nullopt;
        items.append(*item);
    }
    if (items.isEmpty()) items.append(SelectItem{SelectItem::Star, {}, {}, {}, false, {}});
    return items;
}

std::optional<Filter> parseFilter(const QString &column, const QString &text, ParseError *error, bool inLogic) {
    auto fail = [&] {
        *error = {u"PGRST100"_s, u"failed to parse filter (%1)"_s.arg(text), {}};
        return std::nullopt;
    };
    if (!isIdentifier(column)) return fail();
    Filter f;
    f.column = column;
    QString rest = text;
    if (rest.startsWith(u"not.")) {
        f.negate = true;
        rest = rest.mid(4);
    }
    const qsizetype dot = rest.indexOf(u'.');
    if (dot < 0) return fail();
    f.op = rest.left(dot);
    if (!kOperators.contains(f.op)) return fail();
    const QString value = rest.mid(dot + 1);
    if (f.op == u"in") {
        if (!value.startsWith(u'(') || !value.endsWith(u')')) return fail();
        const auto items = splitTopLevel(value.mid(1, value.size() - 2));
        if (!items) return fail();
        for (const QString &v : *items) f.values.append(unquote(v));
        if (f.values == QStringList{QString()}) f.values.clear();
    } else if (f.op == u"is") {
        const QString v = value.toLower();
        if (v != u"null" && v != u"true" && v != u"false" && v != u"unknown") return fail();
        f.value = v;
    } else {
        f.value = inLogic ? unquote(value) : value;
    }
    return f;
}

std::optional<Filter> parseLogic(bool isOr, bool negate, const QString &text, ParseError *error) {
    auto fail = [&] {
        *error = {u"PGRST100"_s, u"failed to parse logic tree (%1)"_s.arg(text), {}};
        return std::nullopt;
    };
    if (!text.startsWith(u'(') || !text.endsWith(u')')) return fail();
    const auto parts = splitTopLevel(text.mid(1, text.size() - 2));
    if (!parts || parts->isEmpty()) return fail();
    Filter node;
    node.isLeaf = false;
    node.isOr = isOr;
    node.negate = negate;
    for (QString part : *parts) {
        part = part.trimmed();
        bool childNegate = false;
        if (part.startsWith(u"not.")) {
            childNegate = true;
            part = part.mid(4);
        }
        std::optional<Filter> child;
        if (part.startsWith(u"and(") || part.startsWith(u"or(")) {
            const bool childOr = part.startsWith(u"or(");
            child = parseLogic(childOr, childNegate, part.mid(childOr ? 2 : 3), error);
        } else {
            const qsizetype dot = part.indexOf(u'.');
            if (dot <= 0) return fail();
            child = parseFilter(part.left(dot), (childNegate ? u"not."_s : QString()) + part.mid(dot + 1), error, true);
        }
        if (!child) return std::nullopt;
        node.children.append(*child);
    }
    return node;
}

std::optional<QList<OrderTerm>> parseOrder(const QString &text, ParseError *error) {
    QList<OrderTerm> terms;
    for (const QString &part : text.split(u',', Qt::SkipEmptyParts)) {
        const QStringList bits = part.trimmed().split(u'.');
        OrderTerm t;
        t.column = bits.value(0);
        if (!isIdentifier(t.column)) return *error = {u"PGRST100"_s, u"failed to parse order (%1)"_s.arg(text), {}}, std::nullopt;
        for (qsizetype i = 1; i < bits.size(); ++i) {
            if (bits[i] == u"asc") t.descending = false;
            else if (bits[i] == u"desc") t.descending = true;
            else if (bits[i] == u"nullsfirst") t.nullsFirst = true;
            else if (bits[i] == u"nullslast") t.nullsFirst = false;
            else return *error = {u"PGRST100"_s, u"failed to parse order (%1)"_s.arg(text), {}}, std::nullopt;
        }
        terms.append(t);
    }
    return terms;
}

} // namespace corvel::server::rest
