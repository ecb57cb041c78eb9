#include "bridge/bridge_schema.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>

using namespace Qt::StringLiterals;

namespace corvel::bridge {
namespace {

const QStringList kKnownTypes = {u"string"_s, u"integer"_s, u"number"_s, u"boolean"_s,
                                 u"object"_s, u"array"_s,   u"any"_s};

bool parseFields(const QJsonObject &obj, QMap<QString, FieldSpec> *out, const QString &where, QString *error) {
    for (auto it = obj.begin(); it != obj.end(); ++it) {
        const QJsonObject f = it->toObject();
        FieldSpec spec{f.value(u"type").toString(), f.value(u"optional").toBool()};
        if (!kKnownTypes.contains(spec.type)) {
            *error = u"%1.%2: unknown field type \"%3\""_s.arg(where, it.key(), spec.type);
            return false;
        }
        if (f.value(u"description").toString().isEmpty()) {
            *error = u"%1.%2: missing description"_s.arg(where, it.key());
            return false;
        }
        out->insert(it.key(), spec);
    }
    return true;
}

bool matches(const QJsonValue &v, const QString &type) {
    if (type == u"any") return true;
    if (type == u"string") return v.isString();
    if (type == u"integer") return v.isDouble() && v.toDouble() == double(qint64(v.toDouble()));
    if (type == u"number") return v.isDouble();
    if (type == u"boolean") return v.isBool();
    if (type == u"object") return v.isObject();
    if (type == u"array") return v.isArray();
    return false;
}

std::optional<QString> checkFields(const QMap<QString, FieldSpec> &fields, const QJsonObject &obj,
                                   const QString &what) {
    for (auto it = fields.begin(); it != fields.end(); ++it) {
        const QJsonValue v = obj.value(it.key());
        if (v.isUndefined() || v.isNull()) {
            if (it->optional) continue;
            return u"%1: missing field \"%2\""_s.arg(what, it.key());
        }
        if (!matches(v, it->type))
            return u"%1: field \"%2\" must be of type %3"_s.arg(what, it.key(), it->type);
    }
    return std::nullopt;
}

} // namespace

std::optional<Schema> Schema::parse(const QByteArray &json, QString *error) {
    QJsonParseError perr;
    const QJsonDocument doc = QJsonDocument::fromJson(json, &perr);
    if (!doc.isObject()) {
        *error = u"schema is not a JSON object: "_s + perr.errorString();
        return std::nullopt;
    }
    Schema s;
    const QJsonObject root = doc.object();
    const QJsonObject types = root.value(u"types").toObject();
    for (auto it = types.begin(); it != types.end(); ++it) {
        QMap<QString, FieldSpec> fields;
        if (!parseFields(it->toObject().value(u"fields").toObject(), &fields, it.key(), error)) return std::nullopt;
        s.m_types.insert(it.key(), fields);
    }
    const QJsonObject updates = root.value(u"updates").toObject();
    for (auto it = updates.begin(); it != updates.end(); ++it) {
        if (!it.key().startsWith(u"update")) {
            *error = u"update %1: name must start with \"update\""_s.arg(it.key());
            return std::nullopt;
        }
        QMap<QString, FieldSpec> fields;
        if (!parseFields(it->toObject().value(u"fields").toObject(), &fields, it.key(), error)) return std::nullopt;
        s.m_updates.insert(it.key(), fields);
    }
    const QJsonObject functions = root.value(u"functions").toObject();
    for (auto it = functions.begin(); it != functions.end(); ++it) {
        const QJsonObject f = it->toObject();
        FunctionSpec fn;
        fn.result = f.value(u"result").toString();
        if (!s.m_types.contains(fn.result)) {
            *error = u"function %1: unknown result type \"%2\""_s.arg(it.key(), fn.result);
            return std::nullopt;
        }
        if (!parseFields(f.value(u"args").toObject(), &fn.args, it.key(), error)) return std::nullopt;
        s.m_functions.insert(it.key(), fn);
    }
    return s;
}

const Schema &Schema::builtin() {
    static const Schema schema = [] {
        QFile file(u":/corvel/api.json"_s);
        if (!file.open(QIODevice::ReadOnly)) qFatal("bridge schema missing from the build");
        QString error;
        auto parsed = parse(file.readAll(), &error);
        if (!parsed) qFatal("bridge schema invalid: %s", qPrintable(error));
        return *parsed;
    }();
    return schema;
}

const FunctionSpec *Schema::function(const QString &name) const {
    const auto it = m_functions.constFind(name);
    return it == m_functions.constEnd() ? nullptr : &*it;
}

const QMap<QString, FieldSpec> *Schema::fieldsOf(const QString &name) const {
    if (auto it = m_types.constFind(name); it != m_types.constEnd()) return &*it;
    if (auto it = m_updates.constFind(name); it != m_updates.constEnd()) return &*it;
    return nullptr;
}

std::optional<QString> Schema::checkArguments(const FunctionSpec &fn, const QJsonObject &request) const {
    return checkFields(fn.args, request, request.value(u"@type").toString());
}

std::optional<QString> Schema::checkObject(const QJsonObject &object) const {
    const QString type = object.value(u"@type").toString();
    const auto *fields = fieldsOf(type);
    if (!fields) return u"unknown type \"%1\""_s.arg(type);
    return checkFields(*fields, object, type);
}

} // namespace corvel::bridge
