/*
 * Builds one merged schema from one or more JSON parts and checks JSON objects against it. parse
 * reads each part's records, types and updates into maps that share one namespace. It then reads
 * the functions of all parts, and checks that every field type is known and that no record
 * contains itself. builtin does this once for the files compiled into the resources and ends the
 * process if that fails. At run time, checkArguments and checkObject go through checkFields and
 * matches, which recurse into arrays and records and return the first fault as text.
 */
#include "bridge/bridge_schema.h"

#include <QDirIterator>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>

#include <functional>

using namespace Qt::StringLiterals;

namespace corvel::bridge {
namespace {

// The type names a field may use without declaring a record. They are also reserved: parse rejects
// a record, type or update that takes one of them.
const QStringList kKnownTypes = {u"string"_s, u"integer"_s, u"number"_s, u"boolean"_s,
                                 u"object"_s, u"array"_s,   u"any"_s};

// Copies each field of obj into out. A field without a type, or with a missing or empty
// description, stops at once with the error and leaves out partly filled. A field written as
// something other than an object reads as empty and so fails on its type.
bool parseFields(const QJsonObject &obj, QMap<QString, FieldSpec> *out, const QString &where, QString *error) {
    for (auto it = obj.begin(); it != obj.end(); ++it) {
        const QJsonObject f = it->toObject();
        FieldSpec spec{f.value(u"type").toString(), f.value(u"items").toString(), f.value(u"optional").toBool()};
        if (spec.type.isEmpty()) {
            *error = u"%1.%2: missing field type"_s.arg(where, it.key());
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

bool isBasic(const QString &type) { return kKnownTypes.contains(type); }

} // namespace

// A single part goes through the same merge and the same checks as a list of parts.
std::optional<Schema> Schema::parse(const QByteArray &json, QString *error) { return parse(QList<QByteArray>{json}, error); }

std::optional<Schema> Schema::parse(const QList<QByteArray> &parts, QString *error) {
    Schema s;
    // Each section of each part into its map; a name seen before is a clash between domains.
    auto section = [&](const QJsonObject &root, const QString &key, QMap<QString, QMap<QString, FieldSpec>> *into,
                       const QString &fieldsKey) {
        // A part without this section gives an empty object and adds nothing.
        const QJsonObject items = root.value(key).toObject();
        for (auto it = items.begin(); it != items.end(); ++it) {
            // Records, types and updates of all parts share one namespace, so a type "X" in one
            // part and a record "X" in another is a clash. Function names are kept apart and clash
            // only with each other.
            if (s.m_types.contains(it.key()) || s.m_updates.contains(it.key()) || s.m_records.contains(it.key()) ||
                isBasic(it.key())) {
                *error = u"%1 is declared twice"_s.arg(it.key());
                return false;
            }
            if (key == u"updates" && !it.key().startsWith(u"update")) {
                *error = u"update %1: name must start with \"update\""_s.arg(it.key());
                return false;
            }
            QMap<QString, FieldSpec> fields;
            // All three sections read their fields from the "fields" key of each entry.
            if (!parseFields(it->toObject().value(fieldsKey).toObject(), &fields, it.key(), error)) return false;
            into->insert(it.key(), fields);
        }
        return true;
    };
    // Each part's root is kept because functions are read in a second pass, after every part's
    // sections.
    QList<QJsonObject> roots;
    for (const QByteArray &json : parts) {
        QJsonParseError perr;
        const QJsonDocument doc = QJsonDocument::fromJson(json, &perr);
        if (!doc.isObject()) {
            *error = u"schema is not a JSON object: "_s + perr.errorString();
            return std::nullopt;
        }
        roots.append(doc.object());
        if (!section(doc.object(), u"records"_s, &s.m_records, u"fields"_s) ||
            !section(doc.object(), u"types"_s, &s.m_types, u"fields"_s) ||
            !section(doc.object(), u"updates"_s, &s.m_updates, u"fields"_s))
            return std::nullopt;
    }
    // Functions are read only after the types of all parts are in, so a function's result may name
    // a type declared by another part. The result must be a type: an update or a record is
    // refused.
    for (const QJsonObject &root : std::as_const(roots)) {
        const QJsonObject functions = root.value(u"functions").toObject();
        for (auto it = functions.begin(); it != functions.end(); ++it) {
            const QJsonObject f = it->toObject();
            FunctionSpec fn;
            fn.result = f.value(u"result").toString();
            if (s.m_functions.contains(it.key())) {
                *error = u"function %1 is declared twice"_s.arg(it.key());
                return std::nullopt;
            }
            if (!s.m_types.contains(fn.result)) {
                *error = u"function %1: unknown result type \"%2\""_s.arg(it.key(), fn.result);
                return std::nullopt;
            }
            if (!parseFields(f.value(u"args").toObject(), &fn.args, it.key(), error)) return std::nullopt;
            s.m_functions.insert(it.key(), fn);
        }
    }
    // Every field names a basic type or a record; records may not contain themselves, so
    // checking a value never recurses deeper than the schema does.
    auto known = [&](const QString &t) { return isBasic(t) || s.m_records.contains(t); };
    // Checks each field against known. The error names whichever of the two is unknown. For
    // example, a field of type "array" with items "Tag", where no record Tag exists, reports
    // "Tag". If the type itself is unknown, it reports the type.
    auto checkSpecs = [&](const QMap<QString, FieldSpec> &fields, const QString &where) {
        for (auto it = fields.begin(); it != fields.end(); ++it) {
            if (!known(it->type) || (!it->items.isEmpty() && !known(it->items))) {
                *error = u"%1.%2: unknown field type \"%3\""_s.arg(where, it.key(), known(it->type) ? it->items : it->type);
                return false;
            }
        }
        return true;
    };
    for (const auto *group : {&s.m_types, &s.m_updates, &s.m_records})
        for (auto it = group->begin(); it != group->end(); ++it)
            if (!checkSpecs(*it, it.key())) return std::nullopt;
    for (auto it = s.m_functions.begin(); it != s.m_functions.end(); ++it)
        if (!checkSpecs(it->args, it.key())) return std::nullopt;
    // Depth-first walk with the chain of records being entered. Meeting a record already on the
    // chain is a cycle: A → B → A gives the path [A, B] and then finds A. Array items that name a
    // record count like a field of that type.
    std::function<bool(const QString &, QStringList &)> acyclic = [&](const QString &record, QStringList &path) {
        if (path.contains(record)) return false;
        path.append(record);
        for (const FieldSpec &f : s.m_records.value(record))
            for (const QString &t : {f.type, f.items})
                if (s.m_records.contains(t) && !acyclic(t, path)) return false;
        path.removeLast();
        return true;
    };
    // Each record starts from an empty path, and the walk removes a record on the way out. So two
    // fields that reach the same record are not a cycle; only a chain that comes back to itself
    // is.
    for (auto it = s.m_records.begin(); it != s.m_records.end(); ++it) {
        QStringList path;
        if (!acyclic(it.key(), path)) {
            *error = u"record %1 contains itself"_s.arg(it.key());
            return std::nullopt;
        }
    }
    return s;
}

// Built once on first use, and C++ makes that static initialisation happen once even across
// threads. Every file under the resource directory becomes one part; a file that cannot be opened
// is skipped. With no parts or an invalid schema, qFatal ends the process, so callers always get a
// valid schema.
const Schema &Schema::builtin() {
    static const Schema schema = [] {
        QList<QByteArray> parts;
        QDirIterator it(u":/corvel/api"_s);
        while (it.hasNext()) {
            QFile file(it.next());
            if (file.open(QIODevice::ReadOnly)) parts.append(file.readAll());
        }
        if (parts.isEmpty()) qFatal("bridge schema missing from the build");
        QString error;
        auto parsed = parse(parts, &error);
        if (!parsed) qFatal("bridge schema invalid: %s", qPrintable(error));
        return *parsed;
    }();
    return schema;
}

// The pointer points into m_functions. It stays valid while the schema lives unchanged, which for
// builtin is the whole run. It is null for an unknown name.
const FunctionSpec *Schema::function(const QString &name) const {
    const auto it = m_functions.constFind(name);
    return it == m_functions.constEnd() ? nullptr : &*it;
}

// Types are searched before updates; parse keeps the two sets of names apart. Records are never
// returned here.
const QMap<QString, FieldSpec> *Schema::fieldsOf(const QString &name) const {
    if (auto it = m_types.constFind(name); it != m_types.constEnd()) return &*it;
    if (auto it = m_updates.constFind(name); it != m_updates.constEnd()) return &*it;
    return nullptr;
}

// Returns whether v fits the type. fault is written only for nested failures, from array elements
// or record fields. For a plain mismatch it stays empty, so the caller writes the message itself.
bool Schema::matches(const QJsonValue &v, const QString &type, const QString &items, QString *fault) const {
    if (type == u"any") return true;
    if (type == u"string") return v.isString();
    // An integer is a JSON number without a fractional part: 3.0 passes, 3.5 fails.
    if (type == u"integer") return v.isDouble() && v.toDouble() == double(qint64(v.toDouble()));
    if (type == u"number") return v.isDouble();
    if (type == u"boolean") return v.isBool();
    if (type == u"object") return v.isObject();
    if (type == u"array") {
        if (!v.isArray()) return false;
        // Empty items leaves the elements unchecked.
        if (items.isEmpty()) return true;
        const QJsonArray a = v.toArray();
        for (qsizetype i = 0; i < a.size(); ++i)
            if (!matches(a[i], items, {}, fault)) {
                // An element that is a record may already have set a deeper fault; that innermost
                // message is kept.
                if (fault->isEmpty()) *fault = u"element %1 must be of type %2"_s.arg(i).arg(items);
                return false;
            }
        return true;
    }
    // Any other type name is a record, checked field by field. The recursion ends because parse
    // refused self-containing records.
    const auto record = m_records.constFind(type);
    if (record == m_records.constEnd() || !v.isObject()) return false;
    if (auto inner = checkFields(*record, v.toObject(), type)) {
        *fault = *inner;
        return false;
    }
    return true;
}

// Only the declared fields are looked at, so extra keys in obj pass. Faults are found in QMap key
// order, and the first one is returned.
std::optional<QString> Schema::checkFields(const QMap<QString, FieldSpec> &fields, const QJsonObject &obj,
                                           const QString &what) const {
    for (auto it = fields.begin(); it != fields.end(); ++it) {
        const QJsonValue v = obj.value(it.key());
        // A null value counts as absent, so an optional field may be null while a required one
        // fails.
        if (v.isUndefined() || v.isNull()) {
            if (it->optional) continue;
            return u"%1: missing field \"%2\""_s.arg(what, it.key());
        }
        QString inner;
        // Nested faults are prefixed with their path. For example, Foo's field "bar" declared as
        // an array of integers, holding "x" at index 2, gives: Foo: field "bar": element 2 must be
        // of type integer.
        if (!matches(v, it->type, it->items, &inner))
            return inner.isEmpty() ? u"%1: field \"%2\" must be of type %3"_s.arg(what, it.key(), it->type)
                                   : u"%1: field \"%2\": %3"_s.arg(what, it.key(), inner);
    }
    return std::nullopt;
}

std::optional<QString> Schema::checkArguments(const FunctionSpec &fn, const QJsonObject &request) const {
    // The message is labelled with the request's own "@type" value.
    return checkFields(fn.args, request, request.value(u"@type").toString());
}

// The object's "@type" picks its declared fields. A record name, or a missing "@type", gives
// "unknown type".
std::optional<QString> Schema::checkObject(const QJsonObject &object) const {
    const QString type = object.value(u"@type").toString();
    const auto *fields = fieldsOf(type);
    if (!fields) return u"unknown type \"%1\""_s.arg(type);
    return checkFields(*fields, object, type);
}

} // namespace corvel::bridge
