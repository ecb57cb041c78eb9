#pragma once

#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

namespace corvel::server::rest {

// Bounds of the URL grammar, far beyond what a real client sends; a request past one is
// refused with PGRST100 and a message that names the bound.
constexpr int kMaxLogicDepth = 16;    // nested and()/or() levels
constexpr int kMaxEmbedDepth = 4;     // nested embedded resources
constexpr int kMaxConditions = 1000;  // filter conditions in one request
constexpr int kMaxInItems = 10000;    // values of one in-list
constexpr int kMaxSelectItems = 500;  // entries of one select list, embeds included
constexpr int kMaxOrderTerms = 50;

// One entry of ?select=: a column, "*", or an embedded related table with its own entries.
struct SelectItem {
    enum Kind { Star, Column, Count, Embed } kind = Column;
    QString name;  // column or related table
    QString alias; // output key; empty means the name
    QString hint;  // !hint: foreign key or column that picks the relation
    bool inner = false;
    QList<SelectItem> children;
};

// A filter tree: a leaf compares one column; a node joins children with and/or.
struct Filter {
    bool isLeaf = true;
    bool negate = false;
    bool isOr = false;
    QList<Filter> children;
    QString column;
    QString op; // eq neq gt gte lt lte like ilike is in
    QString value;
    QStringList values; // for in
};

struct OrderTerm {
    QString column;
    bool descending = false;
    std::optional<bool> nullsFirst;
};

struct ParseError {
    QString code = QStringLiteral("PGRST100");
    QString message;
    QString details;
};

std::optional<QList<SelectItem>> parseSelect(const QString &text, ParseError *error);
// "eq.5", "not.in.(a,b)", "is.null" for column `column`.
// Plain filters take the value verbatim; inside logic trees double quotes group a value.
std::optional<Filter> parseFilter(const QString &column, const QString &text, ParseError *error, bool inLogic = false);
// "(a.eq.1,and(b.lt.2,c.gte.3))" for ?or= / ?and=.
std::optional<Filter> parseLogic(bool isOr, bool negate, const QString &text, ParseError *error);
std::optional<QList<OrderTerm>> parseOrder(const QString &text, ParseError *error);

} // namespace corvel::server::rest
