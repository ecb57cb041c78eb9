#pragma once

#include <QJsonObject>
#include <QMap>
#include <QString>

#include <optional>

namespace corvel::bridge {

struct FieldSpec {
    QString type; // string, integer, number, boolean, object, array, any
    bool optional = false;
};

struct FunctionSpec {
    QMap<QString, FieldSpec> args;
    QString result;
};

// The bridge schema (api.json): the one description of every operation, result and update.
class Schema {
public:
    static std::optional<Schema> parse(const QByteArray &json, QString *error);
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
};

} // namespace corvel::bridge
