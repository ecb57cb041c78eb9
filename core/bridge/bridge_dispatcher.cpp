#include "bridge/bridge_dispatcher.h"

#include <QJsonDocument>
#include <QLoggingCategory>

using namespace Qt::StringLiterals;

Q_LOGGING_CATEGORY(lcBridge, "corvel.bridge")

namespace corvel::bridge {
namespace {

QByteArray encode(QJsonObject answer, const QJsonValue &extra) {
    if (!extra.isUndefined()) answer.insert(u"@extra"_s, extra);
    return QJsonDocument(answer).toJson(QJsonDocument::Compact);
}

} // namespace

QJsonObject makeError(int code, const QString &message) {
    return {{u"@type"_s, u"error"_s}, {u"code"_s, code}, {u"message"_s, message}};
}

QJsonObject okAnswer() { return {{u"@type"_s, u"ok"_s}}; }

QCoro::Task<QJsonObject> answerNow(QJsonObject answer) { co_return answer; }

Dispatcher::Dispatcher(const Schema &schema, QObject *parent) : QObject(parent), m_schema(schema) {}

void Dispatcher::registerHandler(const QString &type, Handler handler) {
    Q_ASSERT_X(m_schema.function(type), "Dispatcher", "handler for a function the schema does not declare");
    m_handlers.insert(type, std::move(handler));
}

void Dispatcher::receive(const QByteArray &message, QObject *receiver, Reply reply) {
    if (message.size() > kMaxMessageBytes) {
        reply(encode(makeError(413, u"Request exceeds %1 bytes"_s.arg(kMaxMessageBytes)), QJsonValue::Undefined));
        return;
    }
    QJsonParseError perr;
    const QJsonDocument doc = QJsonDocument::fromJson(message, &perr);
    if (!doc.isObject()) {
        reply(encode(makeError(400, doc.isNull() ? u"Malformed JSON: "_s + perr.errorString()
                                                 : u"Request must be a JSON object"_s),
                     QJsonValue::Undefined));
        return;
    }
    const QJsonObject request = doc.object();
    const QJsonValue extra = request.value(u"@extra");
    const QString type = request.value(u"@type").toString();
    if (type.isEmpty()) {
        reply(encode(makeError(400, u"Request has no @type"_s), extra));
        return;
    }
    const FunctionSpec *fn = m_schema.function(type);
    const auto handler = m_handlers.constFind(type);
    if (!fn || handler == m_handlers.constEnd()) {
        reply(encode(makeError(400, u"Unknown method: "_s + type), extra));
        return;
    }
    if (auto fault = m_schema.checkArguments(*fn, request)) {
        reply(encode(makeError(400, *fault), extra));
        return;
    }
    const QString expected = fn->result;
    QCoro::connect((*handler)(request), receiver,
                   [this, reply, extra, expected, type](QJsonObject result) {
                       const QString got = result.value(u"@type").toString();
                       if (got != u"error" && (got != expected || m_schema.checkObject(result))) {
                           qCWarning(lcBridge) << "handler" << type << "answered off-schema:" << result;
                           result = makeError(500, u"Internal error in "_s + type);
                       }
                       reply(encode(result, extra));
                   });
}

void Dispatcher::publish(const QJsonObject &update) {
    if (auto fault = m_schema.checkObject(update)) {
        qCWarning(lcBridge) << "dropping off-schema update:" << *fault;
        return;
    }
    Q_EMIT updatePublished(QJsonDocument(update).toJson(QJsonDocument::Compact));
}

} // namespace corvel::bridge
