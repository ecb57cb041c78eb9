/*
 * Parses the REST layer's URL parameters into plain structures: select lists with nested embeds,
 * single-column filters, and/or logic trees, and order terms. Each public parser wraps a Cursor
 * over the text in a grammar-specific parser and returns nullopt on failure with the ParseError
 * filled. A bound being passed sets `limited`, so the caller's generic "failed to parse" message
 * does not overwrite the message that names the bound. readCondition is shared by plain filters
 * and logic-tree leaves, and its `inLogic` flag decides how far a value reaches.
 */
#include "rest/rest_query.h"

using namespace Qt::StringLiterals;

// Each grammar is read once, left to right, by a cursor. Nesting recurses, but never deeper
// than its limit, so neither the stack nor the time a request takes is the input's to decide.

namespace corvel::server::rest {
namespace {

// The only operators readCondition accepts. Builder::where treats every operator it does not map
// otherwise as "in", so this list is what keeps anything else out.
const QStringList kOperators = {u"eq"_s, u"neq"_s, u"gt"_s, u"gte"_s, u"lt"_s, u"lte"_s,
                                u"like"_s, u"ilike"_s, u"is"_s, u"in"_s};

// One to 63 characters, each a letter, digit or underscore, and not starting with a digit. For
// example "user_id" passes, while "2col" and "a-b" fail. Letters and digits may be any Unicode
// ones.
bool isIdentifier(QStringView s) {
    if (s.isEmpty() || s.size() > 63) return false;
    for (QChar c : s)
        if (!(c.isLetterOrNumber() || c == u'_')) return false;
    return !s[0].isDigit();
}

// Error texts quote the input, but not all of a 100 KB one.
QString excerpt(QStringView text) {
    // At most 200 characters are kept, followed by an ellipsis.
    return text.size() <= 200 ? text.toString() : text.left(200).toString() + u"…"_s;
}

// Callers that use this also set their `limited` flag, so the message survives to the response.
ParseError limitError(const QString &what) { return {u"PGRST100"_s, what, {}}; }

// A read position over a view of the text. `pos` never passes the end, and peek() returns a null
// QChar there, so any comparison with a real character fails.
struct Cursor {
    QStringView text;
    qsizetype pos = 0;

    bool atEnd() const { return pos >= text.size(); }
    QChar peek() const { return atEnd() ? QChar() : text[pos]; }
    bool take(QChar c) {
        if (peek() != c) return false;
        ++pos;
        return true;
    }
    bool take(QStringView word) {
        if (!text.sliced(pos).startsWith(word)) return false;
        pos += word.size();
        return true;
    }
    void skipSpaces() {
        while (!atEnd() && text[pos].isSpace()) ++pos;
    }
};

// The items of an in-list up to its closing ')', which is consumed. Items are separated by
// commas outside double quotes and parentheses; quotes are removed from a quoted item.
std::optional<QStringList> readInList(Cursor &c, ParseError *error) {
    QStringList values;
    QString current;
    bool quoted = false, wasQuoted = false;
    int parens = 0;
    for (;;) {
        // A list that never closes fails without an error of its own; the caller then reports the
        // generic parse failure.
        if (c.atEnd()) return std::nullopt;
        const QChar ch = c.text[c.pos++];
        if (quoted) {
            // Inside quotes a backslash takes the next character literally, so "a\"b" yields a"b.
            if (ch == u'\\' && !c.atEnd()) current += c.text[c.pos++];
            else if (ch == u'"') quoted = false;
            else current += ch;
            continue;
        }
        // A quote opens only at the very start of an item, and only once. A quote anywhere else is
        // kept as text, and text after a closing quote is appended, so "a"b gives ab.
        if (ch == u'"' && current.isEmpty() && !wasQuoted) {
            quoted = wasQuoted = true;
            continue;
        }
        if (ch == u'(') ++parens;
        // Only a ')' at nesting level 0 ends the list; nested ones are kept. For example
        // "x(1,2),y)" yields ["x(1,2)", "y"]. Parentheses inside quotes are not counted.
        if (ch == u')' && parens-- == 0) {
            values.append(current);
            break;
        }
        if (ch == u',' && parens == 0) {
            values.append(current);
            // Checked once a comma promises another item, so at most kMaxInItems items are
            // accepted.
            if (values.size() >= kMaxInItems) return *error = limitError(u"in-list exceeds %1 items"_s.arg(kMaxInItems)), std::nullopt;
            current.clear();
            wasQuoted = false;
            continue;
        }
        current += ch;
    }
    // "in.()" leaves a single empty item, which becomes an empty list; Builder turns an empty list
    // into `false`.
    if (values == QStringList{QString()}) values.clear();
    return values;
}

// "op.value" (after the column and an optional "not."), for a plain filter or a tree's leaf.
std::optional<Filter> readCondition(Filter f, Cursor &c, bool inLogic, ParseError *error) {
    // The operator runs up to the next '.', so "eq" in "eq.5" is found, while a bare "is" with no
    // dot fails.
    const qsizetype dot = c.text.indexOf(u'.', c.pos);
    if (dot < 0) return std::nullopt;
    f.op = c.text.sliced(c.pos, dot - c.pos).toString();
    if (!kOperators.contains(f.op)) return std::nullopt;
    c.pos = dot + 1;
    if (f.op == u"in") {
        // An in-list must open directly after "in."; after it the cursor stands past its ')'.
        if (!c.take(u'(')) return std::nullopt;
        auto values = readInList(c, error);
        if (!values) return std::nullopt;
        f.values = std::move(*values);
        return f;
    }
    if (!inLogic) { // a plain filter's value is the rest, verbatim
        // A plain filter's value keeps commas and parentheses, so "eq.a,b" compares with "a,b".
        f.value = c.text.sliced(c.pos).toString();
        c.pos = c.text.size();
    } else if (c.peek() == u'"') { // quoted: up to the closing quote, backslash escapes
        ++c.pos;
        for (;;) {
            if (c.atEnd()) return std::nullopt;
            const QChar ch = c.text[c.pos++];
            if (ch == u'"') break;
            if (ch == u'\\' && !c.atEnd()) f.value += c.text[c.pos++];
            else f.value += ch;
        }
        // Spaces after the closing quote are skipped so the logic list sees ',' or ')' next. Any
        // other text there makes the list fail.
        c.skipSpaces();
    } else { // unquoted: up to a ',' or ')' outside parentheses
        const qsizetype start = c.pos;
        int parens = 0;
        while (!c.atEnd()) {
            const QChar ch = c.peek();
            // Balanced parentheses keep a value like f(x,y) whole; the value is trimmed, so "
            // hello " becomes "hello".
            if ((ch == u',' || ch == u')') && parens == 0) break;
            if (ch == u'(') ++parens;
            if (ch == u')') --parens;
            ++c.pos;
        }
        f.value = c.text.sliced(start, c.pos - start).trimmed().toString();
    }
    // The value is lower-cased and limited to four words because Builder pastes it into SQL
    // instead of binding it.
    if (f.op == u"is") {
        f.value = f.value.toLower();
        if (f.value != u"null" && f.value != u"true" && f.value != u"false" && f.value != u"unknown") return std::nullopt;
    }
    return f;
}

// `leaves` counts conditions across the whole tree, not per level.
struct LogicParser {
    Cursor c;
    ParseError *error;
    int leaves = 0;
    bool limited = false;

    std::optional<Filter> fail(const QString &what) {
        *error = limitError(what);
        limited = true;
        return std::nullopt;
    }

    // "(item,item,…)" into `node`'s children; the cursor stands on '('.
    std::optional<Filter> list(Filter node, int depth) {
        // parseLogic enters at depth 1 and each nested and( or or( adds one, so 16 levels pass and
        // a 17th fails.
        if (depth > kMaxLogicDepth) return fail(u"logic tree nesting exceeds %1 levels"_s.arg(kMaxLogicDepth));
        if (!c.take(u'(')) return std::nullopt;
        for (;;) {
            c.skipSpaces();
            auto child = item(depth);
            if (!child) return std::nullopt;
            node.children.append(std::move(*child));
            c.skipSpaces();
            // After each child comes either ')', which ends the group, or ',', which asks for
            // another child. Anything else, including an empty group "()", fails.
            if (c.take(u')')) return node;
            if (!c.take(u',')) return std::nullopt;
        }
    }

    std::optional<Filter> item(int depth) {
        // A leading "not." negates whatever follows, whether a group or a leaf.
        const bool negate = c.take(u"not."_s);
        const bool isOr = c.text.sliced(c.pos).startsWith(u"or(");
        if (isOr || c.text.sliced(c.pos).startsWith(u"and(")) {
            // Steps over "or" or "and" so the cursor stands on '(' for list().
            c.pos += isOr ? 2 : 3;
            Filter node;
            node.isLeaf = false;
            node.isOr = isOr;
            node.negate = negate;
            return list(std::move(node), depth + 1);
        }
        // Counted before the leaf is parsed, so the 1001st leaf fails even if it is malformed.
        if (++leaves > kMaxConditions) return fail(u"more than %1 filter conditions"_s.arg(kMaxConditions));
        const qsizetype dot = c.text.indexOf(u'.', c.pos);
        // An empty column name, as in ".eq.1", or no dot at all fails.
        if (dot <= c.pos) return std::nullopt;
        Filter f;
        f.column = c.text.sliced(c.pos, dot - c.pos).toString();
        if (!isIdentifier(f.column)) return std::nullopt;
        c.pos = dot + 1;
        // The two negations cancel out, so "not.col.not.eq.x" is a plain eq.
        f.negate = negate != c.take(u"not."_s); // "not.col.eq.x" and "col.not.eq.x" both negate
        ParseError limit;
        auto leaf = readCondition(std::move(f), c, true, &limit);
        // Only an oversized in-list sets `limit`; its message is passed on with `limited` set.
        if (!limit.message.isEmpty()) return fail(limit.message);
        return leaf;
    }
};

// `items` counts entries at every nesting level together.
struct SelectParser {
    Cursor c;
    ParseError *error;
    int items = 0;
    bool limited = false;

    std::optional<QList<SelectItem>> fail(const QString &what) {
        *error = limitError(what);
        limited = true;
        return std::nullopt;
    }

    // Items up to the end (depth 0) or up to the closing ')', which is consumed.
    std::optional<QList<SelectItem>> list(int depth) {
        QList<SelectItem> out;
        for (;;) {
            c.skipSpaces();
            // A ')' closes only a nested list; at the top level it fails at the take(',') below.
            const bool closes = depth > 0 && c.peek() == u')';
            // Empty entries are skipped, so "a,,b" and ",a" are accepted and an empty text yields
            // no entries.
            if (!c.atEnd() && !closes && c.peek() != u',') {
                if (++items > kMaxSelectItems) return fail(u"select list exceeds %1 items"_s.arg(kMaxSelectItems));
                auto one = item(depth);
                if (!one) return std::nullopt;
                out.append(std::move(*one));
                c.skipSpaces();
            }
            if (c.atEnd()) {
                if (depth > 0) return std::nullopt;
                break;
            }
            if (depth > 0 && c.take(u')')) break;
            if (!c.take(u',')) return std::nullopt;
        }
        // No entries, as for a missing ?select= or "embed()", mean "*".
        if (out.isEmpty()) out.append(SelectItem{SelectItem::Star, {}, {}, {}, false, {}});
        return out;
    }

    // A run of name characters: anything up to a delimiter of the select grammar.
    QStringView word() {
        const qsizetype start = c.pos;
        while (!c.atEnd() && !QStringView(u",():!").contains(c.peek()) && !c.peek().isSpace()) ++c.pos;
        return c.text.sliced(start, c.pos - start);
    }

    std::optional<SelectItem> item(int depth) {
        SelectItem out;
        // Only a bare '*' counts; "*x" leaves 'x', and the list then fails on it.
        if (c.take(u'*')) {
            out.kind = SelectItem::Star;
            return out;
        }
        QStringView name = word();
        // alias:rest — a ':' that is not part of '::'.
        if (c.peek() == u':' && !c.text.sliced(c.pos).startsWith(u"::")) {
            ++c.pos;
            if (!isIdentifier(name)) return std::nullopt;
            out.alias = name.toString();
            name = word();
        }
        if (c.peek() != u'(' && c.peek() != u'!') {
            // A bare "count" is the aggregate only inside an embed; at the top level it is a
            // column name.
            if (name == u"count" && depth > 0) {
                out.kind = SelectItem::Count;
                return out;
            }
            if (!isIdentifier(name)) return std::nullopt;
            out.name = name.toString();
            return out;
        }
        out.kind = SelectItem::Embed;
        out.name = name.toString();
        if (!isIdentifier(name)) return std::nullopt;
        // "!inner" and "!left" choose the join kind; any other identifier names the relation, and
        // a later one replaces an earlier one.
        while (c.take(u'!')) {
            const QStringView h = word();
            if (h == u"inner") out.inner = true;
            else if (h == u"left") out.inner = false;
            else if (isIdentifier(h)) out.hint = h.toString();
            else return std::nullopt;
        }
        // Top-level embeds stand at depth 0, so embeds nest at most four levels, at depths 0 to 3.
        if (depth >= kMaxEmbedDepth) {
            fail(u"embedded resources nest deeper than %1 levels"_s.arg(kMaxEmbedDepth));
            return std::nullopt;
        }
        // An embed needs its parentheses; "author!inner" alone fails.
        if (!c.take(u'(')) return std::nullopt;
        auto children = list(depth + 1);
        if (!children) return std::nullopt;
        out.children = std::move(*children);
        return out;
    }
};

} // namespace

std::optional<QList<SelectItem>> parseSelect(const QString &text, ParseError *error) {
    SelectParser p{Cursor{text}, error};
    auto items = p.list(0);
    // The generic message is written only when no bound set its own message.
    if (!items && !p.limited) *error = {u"PGRST100"_s, u"failed to parse select parameter (%1)"_s.arg(excerpt(text)), {}};
    return items;
}

std::optional<Filter> parseFilter(const QString &column, const QString &text, ParseError *error, bool inLogic) {
    Filter f;
    f.column = column;
    Cursor c{text};
    f.negate = c.take(u"not."_s);
    ParseError limit;
    // A column that is not an identifier fails before its text is read.
    auto out = isIdentifier(column) ? readCondition(std::move(f), c, inLogic, &limit) : std::nullopt;
    // All text must be consumed, so "in.(a)x", or anything after a quoted value, fails.
    if (out && c.atEnd()) return out;
    *error = !limit.message.isEmpty() ? limit : ParseError{u"PGRST100"_s, u"failed to parse filter (%1)"_s.arg(excerpt(text)), {}};
    return std::nullopt;
}

// The text must start directly with '(', as in ?or=(a.eq.1,b.eq.2). The root node is built here
// and list() fills its children.
std::optional<Filter> parseLogic(bool isOr, bool negate, const QString &text, ParseError *error) {
    LogicParser p{Cursor{text}, error};
    Filter node;
    node.isLeaf = false;
    node.isOr = isOr;
    node.negate = negate;
    auto tree = p.list(std::move(node), 1);
    // Text after the root's closing ')' is refused.
    if (tree && p.c.atEnd()) return tree;
    if (!p.limited) *error = {u"PGRST100"_s, u"failed to parse logic tree (%1)"_s.arg(excerpt(text)), {}};
    return std::nullopt;
}

std::optional<QList<OrderTerm>> parseOrder(const QString &text, ParseError *error) {
    QList<OrderTerm> terms;
    // Commas split terms with no regard for quotes; empty terms are skipped.
    for (QStringView part : QStringView(text).split(u',', Qt::SkipEmptyParts)) {
        // Checked before a term is added, so a 51st term fails.
        if (terms.size() >= kMaxOrderTerms)
            return *error = limitError(u"order exceeds %1 terms"_s.arg(kMaxOrderTerms)), std::nullopt;
        // "created_at.desc.nullslast" gives column created_at, descending, nulls last. Modifiers
        // may repeat and the last one wins; nullsFirst stays unset when neither is given.
        const QList<QStringView> bits = part.trimmed().split(u'.');
        OrderTerm t;
        t.column = bits.value(0).toString();
        if (!isIdentifier(t.column)) return *error = {u"PGRST100"_s, u"failed to parse order (%1)"_s.arg(excerpt(text)), {}}, std::nullopt;
        for (qsizetype i = 1; i < bits.size(); ++i) {
            if (bits[i] == u"asc") t.descending = false;
            else if (bits[i] == u"desc") t.descending = true;
            else if (bits[i] == u"nullsfirst") t.nullsFirst = true;
            else if (bits[i] == u"nullslast") t.nullsFirst = false;
            else return *error = {u"PGRST100"_s, u"failed to parse order (%1)"_s.arg(excerpt(text)), {}}, std::nullopt;
        }
        terms.append(t);
    }
    return terms;
}

} // namespace corvel::server::rest
