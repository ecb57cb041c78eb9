#include "rest/rest_query.h"

#include <gtest/gtest.h>

using namespace Qt::StringLiterals;
using namespace corvel::server::rest;

namespace {

// A compact rendering of a parsed select list, for comparing against a table.
QString render(const QList<SelectItem> &items) {
    QStringList out;
    for (const SelectItem &i : items) {
        QString s = i.alias.isEmpty() ? QString() : i.alias + u':';
        switch (i.kind) {
        case SelectItem::Star: s += u'*'; break;
        case SelectItem::Count: s += u"count"_s; break;
        case SelectItem::Column: s += i.name; break;
        case SelectItem::Embed:
            s += i.name + (i.hint.isEmpty() ? QString() : u'!' + i.hint) + (i.inner ? u"!inner"_s : QString()) + u'(' +
                 render(i.children) + u')';
        }
        out.append(s);
    }
    return out.join(u',');
}

QString render(const Filter &f) {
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
    const char *bad[] = {"id,(", "a(b", "a)b", "x;drop", "na me", "a(b(c(d(e(*)))))", "bad alias:x", "1col"};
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
    const struct { const char *column, *in; } bad[] = {
        {"id", "eq"}, {"id", "zz.1"}, {"id", "in.a,b"}, {"id", "is.maybe"}, {"i d", "eq.1"}, {"id;", "eq.1"}, {"id", ""},
    };
    for (const auto &c : bad) {
        ParseError e;
        EXPECT_FALSE(parseFilter(QString::fromUtf8(c.column), QString::fromUtf8(c.in), &e)) << c.column << "=" << c.in;
        EXPECT_TRUE(e.message.startsWith(u"failed to parse filter")) << c.in;
    }

    ParseError e;
    const auto tree = parseLogic(true, false, u"(and(user_id.eq.a,friend_id.eq.b),and(user_id.eq.b,friend_id.eq.a))"_s, &e);
    ASSERT_TRUE(tree);
    EXPECT_EQ(render(*tree), u"or(and(user_id eq a,friend_id eq b),and(user_id eq b,friend_id eq a))");
    const auto quoted = parseLogic(true, false, u"(a.eq.\"x,y\",b.eq.\"1.5\")"_s, &e);
    ASSERT_TRUE(quoted);
    EXPECT_EQ(render(*quoted), u"or(a eq x,y,b eq 1.5)");
    const auto negated = parseLogic(false, false, u"(not.or(a.eq.1,b.eq.2),c.not.eq.3)"_s, &e);
    ASSERT_TRUE(negated);
    EXPECT_EQ(render(*negated), u"and(not or(a eq 1,b eq 2),not c eq 3)");
    for (const char *c : {"(a.eq.1", "a.eq.1", "()", "(and(a.eq.1)", "(a)"}) {
        ParseError err;
        EXPECT_FALSE(parseLogic(true, false, QString::fromUtf8(c), &err)) << c;
    }
}

TEST(RestQuery, Order) {
    ParseError e;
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
