/*
 * Tests the REST query parsers parseSelect, parseFilter, parseLogic and parseOrder by rendering
 * their results into compact strings and comparing these against tables of expected text. Two
 * local render overloads turn a SelectItem list and a Filter tree back into text. Refusals are
 * checked for code PGRST100 and a message prefix. The bounds test then feeds oversized and
 * malformed inputs, compares the exact limit named in each message, and checks that inputs sitting
 * on each limit still parse.
 */
#include "rest/rest_query.h"

#include <gtest/gtest.h>

#include <functional>

using namespace Qt::StringLiterals;
using namespace corvel::server::rest;

namespace {

// A compact rendering of a parsed select list, for comparing against a table.
QString render(const QList<SelectItem> &items) {
    QStringList out;
    for (const SelectItem &i : items) {
        // An alias is written before the item with a colon, as in members:server_members(count).
        QString s = i.alias.isEmpty() ? QString() : i.alias + u':';
        switch (i.kind) {
        case SelectItem::Star: s += u'*'; break;
        case SelectItem::Count: s += u"count"_s; break;
        case SelectItem::Column: s += i.name; break;
        // An embed renders as its name, then !hint if present, then !inner, then its children in
        // parentheses, recursing for nested embeds. So srv:servers!inner(id) renders back to
        // itself.
        case SelectItem::Embed:
            s += i.name + (i.hint.isEmpty() ? QString() : u'!' + i.hint) + (i.inner ? u"!inner"_s : QString()) + u'(' +
                 render(i.children) + u')';
        }
        out.append(s);
    }
    return out.join(u',');
}

QString render(const Filter &f) {
    // A negated node gets a not prefix. Branch nodes render as or(...) or and(...), and leaves as
    // column, operator and value separated by spaces. In-lists render as [a|b], so a value holding
    // a comma stays visible as one item.
    QString s = f.negate ? u"not "_s : QString();
    if (!f.isLeaf) {
        QStringList parts;
        for (const Filter &c : f.children) parts.append(render(c));
        return s + (f.isOr ? u"or("_s : u"and("_s) + parts.join(u',') + u')';
    }
    return s + f.column + u' ' + f.op + u' ' + (f.op == u"in" ? u'[' + f.values.join(u'|') + u']' : f.value);
}

} // namespace

TEST(RestQuery, SelectLists) {
    // The table shows the normalisations: an empty select means *, spaces after commas are
    // dropped, and an embed with empty parentheses selects *.
    const struct { const char *in, *out; } good[] = {
        {"", "*"},
        {"*", "*"},
        {"id,name", "id,name"},
        {"*, server_members(count)", "*,server_members(count)"},
        {"server_id,joined_at,servers(id,name,owner_id)", "server_id,joined_at,servers(id,name,owner_id)"},
        {"members:server_members(count)", "members:server_members(count)"},
        {"srv:servers!inner(id)", "srv:servers!inner(id)"},
        {"sender:profiles!messages_sender_id_fkey(*)", "sender:profiles!messages_sender_id_fkey(*)"},
        {"a(b(c(*)))", "a(b(c(*)))"},
        {"servers()", "servers(*)"},
    };
    for (const auto &c : good) {
        ParseError e;
        const auto items = parseSelect(QString::fromUtf8(c.in), &e);
        ASSERT_TRUE(items) << c.in << ": " << e.message.toStdString();
        EXPECT_EQ(render(*items), QString::fromUtf8(c.out)) << c.in;
    }
    // Refused lists include unbalanced parentheses, a space in a name or alias, a name starting
    // with a digit, a cast, text after an embed, and an empty hint.
    const char *bad[] = {"id,(", "a(b", "a)b", "x;drop", "na me", "bad alias:x", "1col", "name::text", "a(b)c", "a!(b)"};
    for (const char *c : bad) {
        ParseError e;
        EXPECT_FALSE(parseSelect(QString::fromUtf8(c), &e)) << c;
        EXPECT_EQ(e.code, u"PGRST100") << c;
        EXPECT_TRUE(e.message.startsWith(u"failed to parse select parameter")) << c;
    }
}

TEST(RestQuery, FiltersAndLogicTrees) {
    const struct { const char *column, *in, *out; } good[] = {
        {"id", "eq.5", "id eq 5"},
        {"email", "eq.a.b@c.io", "email eq a.b@c.io"},
        {"status", "neq.dnd", "status neq dnd"},
        {"id", "in.(a,b,\"c,d\")", "id in [a|b|c,d]"},
        {"id", "in.()", "id in []"},
        {"name", "not.eq.x", "not name eq x"},
        {"read", "is.null", "read is null"},
        {"created_at", "gte.2026-01-01T00:00:00Z", "created_at gte 2026-01-01T00:00:00Z"},
        {"about", "eq.", "about eq "},
        {"content", "eq.\"kept as typed\"", "content eq \"kept as typed\""},
    };
    for (const auto &c : good) {
        ParseError e;
        const auto f = parseFilter(QString::fromUtf8(c.column), QString::fromUtf8(c.in), &e);
        ASSERT_TRUE(f) << c.in << ": " << e.message.toStdString();
        EXPECT_EQ(render(*f), QString::fromUtf8(c.out)) << c.in;
    }
    // Refused are a missing value separator, an unknown operator, an in-list without parentheses,
    // is with anything other than null, a column with a space or semicolon, and an empty value.
    const struct { const char *column, *in; } bad[] = {
        {"id", "eq"}, {"id", "zz.1"}, {"id", "in.a,b"}, {"id", "is.maybe"}, {"i d", "eq.1"}, {"id;", "eq.1"}, {"id", ""},
    };
    for (const auto &c : bad) {
        ParseError e;
        EXPECT_FALSE(parseFilter(QString::fromUtf8(c.column), QString::fromUtf8(c.in), &e)) << c.column << "=" << c.in;
        EXPECT_TRUE(e.message.startsWith(u"failed to parse filter")) << c.in;
    }

    ParseError e;
    // With true the top node renders as or, with false as and. The second argument is false in
    // every call here.
    const auto tree = parseLogic(true, false, u"(and(user_id.eq.a,friend_id.eq.b),and(user_id.eq.b,friend_id.eq.a))"_s, &e);
    ASSERT_TRUE(tree);
    EXPECT_EQ(render(*tree), u"or(and(user_id eq a,friend_id eq b),and(user_id eq b,friend_id eq a))");
    // Inside a logic tree, unlike parseFilter, the quotes around a value are removed. So "x,y" is
    // one value holding a comma, and "1.5" keeps its dot.
    const auto quoted = parseLogic(true, false, u"(a.eq.\"x,y\",b.eq.\"1.5\")"_s, &e);
    ASSERT_TRUE(quoted);
    EXPECT_EQ(render(*quoted), u"or(a eq x,y,b eq 1.5)");
    // Negation applies to a group as not.or(...), and to a leaf by putting not between column and
    // operator, as in c.not.eq.3.
    const auto negated = parseLogic(false, false, u"(not.or(a.eq.1,b.eq.2),c.not.eq.3)"_s, &e);
    ASSERT_TRUE(negated);
    EXPECT_EQ(render(*negated), u"and(not or(a eq 1,b eq 2),not c eq 3)");
    // Refused are a missing closing parenthesis, missing outer parentheses, an empty group, an
    // unclosed outer group, and a leaf with no operator.
    for (const char *c : {"(a.eq.1", "a.eq.1", "()", "(and(a.eq.1)", "(a)"}) {
        ParseError err;
        EXPECT_FALSE(parseLogic(true, false, QString::fromUtf8(c), &err)) << c;
    }
}

TEST(RestQuery, Order) {
    ParseError e;
    // created_at.desc.nullslast sets descending and sets nullsFirst to false, while the bare name
    // is ascending.
    const auto terms = parseOrder(u"created_at.desc.nullslast,name,position.asc"_s, &e);
    ASSERT_TRUE(terms);
    ASSERT_EQ(terms->size(), 3);
    EXPECT_TRUE((*terms)[0].descending);
    EXPECT_EQ((*terms)[0].nullsFirst, std::optional<bool>(false));
    EXPECT_FALSE((*terms)[1].descending);
    EXPECT_EQ((*terms)[2].column, u"position");
    for (const char *c : {"a.sideways", "a b", "a;drop"}) {
        ParseError err;
        EXPECT_FALSE(parseOrder(QString::fromUtf8(c), &err)) << c;
        EXPECT_TRUE(err.message.startsWith(u"failed to parse order")) << c;
    }
}

namespace {

// Builds the oversized inputs by repetition, reserving the final length once.
QString repeated(const QString &piece, int times) {
    QString out;
    out.reserve(piece.size() * times);
    for (int i = 0; i < times; ++i) out += piece;
    return out;
}

} // namespace

// Inputs an attacker sends: each is refused with PGRST100 and a message naming the bound it
// crossed, and inputs just inside the bounds still parse.
TEST(RestQuery, HostileInputIsBounded) {
    // Every input is far past its bound: depth 20000 against 16 levels, 100001 in-list items
    // against 10000, 5001 conditions against 1000, 5000 embed levels against 4, 2001 select items
    // against 500, and 101 order terms against 50.
    const QString deepOr = u"("_s + repeated(u"and("_s, 20000) + u"id.eq.1"_s + repeated(u")"_s, 20000) + u")"_s;
    const QString deepNot = u"("_s + repeated(u"not.and("_s, 20000) + u"id.eq.1"_s + repeated(u")"_s, 20000) + u")"_s;
    const QString hugeIn = u"in.("_s + repeated(u"1,"_s, 100000) + u"1)"_s;
    const QString manyLeaves = u"("_s + repeated(u"a.eq.1,"_s, 5000) + u"a.eq.1)"_s;
    const QString deepEmbed = repeated(u"a("_s, 5000) + u"*"_s + repeated(u")"_s, 5000);
    const QString wideSelect = repeated(u"id,"_s, 2000) + u"id"_s;
    const QString longOrder = repeated(u"id.asc,"_s, 100) + u"id"_s;

    struct Case { const char *name; std::function<bool(ParseError *)> parse; const char *message; };
    // The expected message is compared whole, so the limit it names is part of what is tested. The
    // in-list bound must also hold inside a logic tree.
    const Case cases[] = {
        {"deep and()", [&](ParseError *e) { return bool(parseLogic(true, false, deepOr, e)); }, "logic tree nesting exceeds 16 levels"},
        {"deep not.and()", [&](ParseError *e) { return bool(parseLogic(false, false, deepNot, e)); }, "logic tree nesting exceeds 16 levels"},
        {"100,000-item in-list", [&](ParseError *e) { return bool(parseFilter(u"id"_s, hugeIn, e)); }, "in-list exceeds 10000 items"},
        {"in-list inside a tree", [&](ParseError *e) { return bool(parseLogic(true, false, u"(id."_s + hugeIn + u")"_s, e)); }, "in-list exceeds 10000 items"},
        {"5,000 conditions", [&](ParseError *e) { return bool(parseLogic(true, false, manyLeaves, e)); }, "more than 1000 filter conditions"},
        {"deep embeds", [&](ParseError *e) { return bool(parseSelect(deepEmbed, e)); }, "embedded resources nest deeper than 4 levels"},
        {"five embed levels", [&](ParseError *e) { return bool(parseSelect(u"a(b(c(d(e(*)))))"_s, e)); }, "embedded resources nest deeper than 4 levels"},
        {"2,001 select items", [&](ParseError *e) { return bool(parseSelect(wideSelect, e)); }, "select list exceeds 500 items"},
        {"101 order terms", [&](ParseError *e) { return bool(parseOrder(longOrder, e)); }, "order exceeds 50 terms"},
    };
    for (const Case &c : cases) {
        ParseError e;
        EXPECT_FALSE(c.parse(&e)) << c.name;
        EXPECT_EQ(e.code, u"PGRST100") << c.name;
        EXPECT_EQ(e.message, QString::fromUtf8(c.message)) << c.name;
    }

    // At the bounds.
    ParseError e;
    // The outer parentheses count as one level. So 15 nested or( plus the outer group make 16
    // levels, which parse, and 16 make 17, which are refused.
    const QString sixteen = u"("_s + repeated(u"or("_s, 15) + u"id.eq.1"_s + repeated(u")"_s, 15) + u")"_s;
    EXPECT_TRUE(parseLogic(true, false, sixteen, &e)) << e.message.toStdString();
    const QString seventeen = u"("_s + repeated(u"or("_s, 16) + u"id.eq.1"_s + repeated(u")"_s, 16) + u")"_s;
    EXPECT_FALSE(parseLogic(true, false, seventeen, &e));
    // 9999 items followed by a final 7 make exactly 10000, the largest in-list allowed.
    const auto tenThousand = parseFilter(u"id"_s, u"in.("_s + repeated(u"7,"_s, 9999) + u"7)"_s, &e);
    ASSERT_TRUE(tenThousand);
    EXPECT_EQ(tenThousand->values.size(), 10000);
    // Four embed levels, one fewer than the refused five-level case, still parse.
    EXPECT_TRUE(parseSelect(u"a(b(c(d(*))))"_s, &e));

    // Malformed bytes are refused as malformed, with the input shortened in the message.
    const QString junks[] = {u"(a.eq.1"_s + QChar(0), u"(a.eq."_s + QChar(0xD800) + u"(,"_s, u"("_s + repeated(u"x"_s, 100000)};
    for (const QString &junk : junks) {
        ParseError err;
        EXPECT_FALSE(parseLogic(true, false, junk, &err));
        EXPECT_LT(err.message.size(), 300);
    }
    ParseError nul;
    // A NUL inside a column name is refused by parseFilter as well.
    EXPECT_FALSE(parseFilter(u"a\0b"_s, u"eq.1"_s, &nul));
}
