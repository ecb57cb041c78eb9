/*
 * Implements the dispatcher. receive checks a raw page message against the schema, runs its
 * handler (or opens a subscription first for listen operations), and sends back the encoded answer
 * with the request's @extra. Subscriptions live in m_listeners under a rising id, each keeping its
 * page, its reply channel and a stop callback; Listener sends updates through that entry, and
 * ending a subscription removes the entry before stop runs. Each page is watched once through
 * destroyed, which ends all of its subscriptions, while publish broadcasts a schema-checked update
 * through a signal.
 */
#include "bridge/bridge_dispatcher.h"

#include <QJsonDocument>
#include <QLoggingCategory>

using namespace Qt::StringLiterals;

Q_LOGGING_CATEGORY(lcBridge, "corvel.bridge")

namespace corvel::bridge {
namespace {

// @extra is copied back unchanged so the page can match an answer to its request; an undefined
// value, as for a message that never parsed, adds nothing.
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

// unsubscribe gets an empty handler only so that receive counts the type as known; receive handles
// it itself before any handler would run.
Dispatcher::Dispatcher(const Schema &schema, QObject *parent) : QObject(parent), m_schema(schema) {
    // Ending a subscription is the dispatcher's own business: only the page that owns it may.
    if (m_schema.function(u"unsubscribe"_s)) m_handlers.insert(u"unsubscribe"_s, {});
}

void Listener::send(QJsonObject update) const {
    // Does nothing once the dispatcher is gone, the listener has ended or its page has been
    // destroyed.
    if (!m_dispatcher) return;
    const auto it = m_dispatcher->m_listeners.constFind(m_id);
    if (it == m_dispatcher->m_listeners.constEnd() || !it->page) return;
    // The listener id is added before the schema check, so the check sees the update exactly as
    // the page will.
    update.insert(u"listener"_s, m_id);
    if (auto fault = m_dispatcher->m_schema.checkObject(update)) {
        qCWarning(lcBridge) << "dropping off-schema update:" << *fault;
        return;
    }
    it->send(QJsonDocument(update).toJson(QJsonDocument::Compact));
}

void Listener::onEnd(std::function<void()> stop) const {
    if (!m_dispatcher) return;
    const auto it = m_dispatcher->m_listeners.find(m_id);
    // A later call replaces an earlier stop, and only the last one runs when the listener ends.
    if (it != m_dispatcher->m_listeners.end()) it->stop = std::move(stop);
    else if (stop) stop(); // already ended while the service was starting it
}

void Dispatcher::registerListener(const QString &type, ListenHandler handler) {
    // The empty plain handler makes the type known to receive, which looks up the listen handler
    // first.
    registerHandler(type, {});
    m_listenHandlers.insert(type, std::move(handler));
}

void Dispatcher::endListener(int id) {
    const auto it = m_listeners.find(id);
    if (it == m_listeners.end()) return;
    // stop is moved out and the entry erased before stop runs, so anything stop calls back into,
    // such as send or endListener, finds the listener already gone.
    const std::function<void()> stop = std::move(it->stop);
    m_listeners.erase(it);
    if (stop) stop();
}

void Dispatcher::endListenersOf(QObject *page) {
    QList<int> ids;
    for (auto it = m_listeners.cbegin(); it != m_listeners.cend(); ++it)
        if (!it->page || it->page == page) ids.append(it.key());
    for (int id : std::as_const(ids)) endListener(id);
}

bool Dispatcher::unsubscribe(QObject *page, int listener) {
    const auto it = m_listeners.constFind(listener);
    // Only the page that opened a listener may end it; an id held by another page counts as not
    // found.
    if (it == m_listeners.constEnd() || it->page != page) return false;
    endListener(listener);
    return true;
}

void Dispatcher::registerHandler(const QString &type, Handler handler) {
    Q_ASSERT_X(m_schema.function(type), "Dispatcher", "handler for a function the schema does not declare");
    m_handlers.insert(type, std::move(handler));
}

void Dispatcher::receive(const QByteArray &message, QObject *receiver, Reply reply) {
    // Example: a message of 1048577 bytes, one more than 1 << 20, gets 413 without parsing, so no
    // @extra can be echoed.
    if (message.size() > kMaxMessageBytes) {
        reply(encode(makeError(413, u"Request exceeds %1 bytes"_s.arg(kMaxMessageBytes)), QJsonValue::Undefined));
        return;
    }
    QJsonParseError perr;
    const QJsonDocument doc = QJsonDocument::fromJson(message, &perr);
    if (!doc.isObject()) {
        // A null document means the bytes did not parse; a document that parsed to an array gets
        // the second message.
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
    // The type must both be declared in the schema and have a registered handler; a declared but
    // unregistered function also reads as unknown.
    if (!fn || handler == m_handlers.constEnd()) {
        reply(encode(makeError(400, u"Unknown method: "_s + type), extra));
        return;
    }
    if (auto fault = m_schema.checkArguments(*fn, request)) {
        reply(encode(makeError(400, *fault), extra));
        return;
    }
    // Handled here rather than through a handler, because ownership is checked against the page
    // that sent the request.
    if (type == u"unsubscribe") {
        const bool ended = unsubscribe(receiver, request.value(u"listener").toInt());
        reply(encode(ended ? okAnswer() : makeError(404, u"No such listener"_s), extra));
        return;
    }
    const QString expected = fn->result;
    int listenerId = 0;
    // The lambda runs at once to pick and start the task; only listen operations set listenerId
    // through the reference, and ids start at 1, so 0 means no subscription.
    QCoro::Task<QJsonObject> task = [&] {
        const auto listen = m_listenHandlers.constFind(type);
        if (listen == m_listenHandlers.constEnd()) return (*handler)(request);
        // The subscription belongs to this page: it ends when the page goes away.
        Listener listener;
        listener.m_dispatcher = this;
        listener.m_id = listenerId = ++m_nextListener;
        // The entry exists before the listen handler runs, so the handler can already send and
        // register onEnd while it starts.
        m_listeners.insert(listener.m_id, Subscription{receiver, reply, {}});
        // Each page is connected to destroyed only once, however many subscriptions it opens.
        if (!m_watchedPages.contains(receiver)) {
            m_watchedPages.insert(receiver);
            connect(receiver, &QObject::destroyed, this, [this](QObject *page) {
                m_watchedPages.remove(page);
                endListenersOf(page);
            });
        }
        return (*listen)(request, listener);
    }();
    QCoro::connect(std::move(task), receiver,
                   [this, reply, extra, expected, type, listenerId](QJsonObject result) {
                       const QString got = result.value(u"@type").toString();
                       // An error answer passes as it is; any other answer must have the declared
                       // result type and pass checkObject, which returns a fault on failure, or
                       // else the page gets a 500.
                       if (got != u"error" && (got != expected || m_schema.checkObject(result))) {
                           qCWarning(lcBridge) << "handler" << type << "answered off-schema:" << result;
                           result = makeError(500, u"Internal error in "_s + type);
                       }
                       // A subscription that could not start is no subscription.
                       if (listenerId && result.value(u"@type").toString() == u"error") endListener(listenerId);
                       reply(encode(result, extra));
                   });
}

void Dispatcher::publish(const QJsonObject &update) {
    if (auto fault = m_schema.checkObject(update)) {
        qCWarning(lcBridge) << "dropping off-schema update:" << *fault;
        return;
    }
    // Unlike Listener::send, the update carries no listener id and goes to whatever is connected
    // to updatePublished.
    Q_EMIT updatePublished(QJsonDocument(update).toJson(QJsonDocument::Compact));
}

} // namespace corvel::bridge
