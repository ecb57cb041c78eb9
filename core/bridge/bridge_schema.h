#pragma once

#include <QJsonObject>
#include <QMap>
#include <QString>

#include <optional>

namespace corvel::bridge {

struct FieldSpec {
    QString type;  // string, integer, number, boolean, object, array, any, or a record's name
    QString items; // for arrays: the elements' type (a basic type or a record), empty for any
    bool optional = false;
};

struct FunctionSpec {
    QMap<QString, FieldSpec> args;
    QString result;
};

// The bridge schema: the one description of every operation, result and update. Each domain
// declares its own part (core/<domain>/<domain>_api.json); the parts are merged into one. Records
// are named field sets that fields and arrays refer to.
class Schema {
public:
    static std::optional<Schema> parse(const QByteArray &json, QString *error);
    // Merges the domains' parts; a name declared twice is an error.
    static std::optional<Schema> parse(const QList<QByteArray> &parts, QString *error);
    // The schema compiled into the core.
    static const Schema &builtin();

    const FunctionSpec *function(const QString &name) const;
    QStringList functionNames() const { return m_functions.keys(); }
    bool hasType(const QString &name) const { return m_types.contains(name) || m_updates.contains(name); }
    const QMap<QString, FieldSpec> *fieldsOf(const QString &typeOrUpdate) const;

    // Checks a request's arguments against the function's declaration; returns the first fault.
    std::optional<QString> checkArguments(const FunctionSpec &fn, const QJsonObject &request) const;
    // Checks an object (result or update) against its declared fields.
    std::optional<QString> checkObject(const QJsonObject &object) const;

private:
    QMap<QString, FunctionSpec> m_functions;
    QMap<QString, QMap<QString, FieldSpec>> m_types;
    QMap<QString, QMap<QString, FieldSpec>> m_updates;
    QMap<QString, QMap<QString, FieldSpec>> m_records;
    std::optional<QString> checkFields(const QMap<QString, FieldSpec> &fields, const QJsonObject &obj, const QString &what) const;
    bool matches(const QJsonValue &v, const QString &type, const QString &items, QString *fault) const;
};

} // namespace corvel::bridge
