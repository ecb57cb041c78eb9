/*
 * Serves the loopback sign-in callback and takes the handed-over link. handleRequest sends
 * /auth/callback, with or without a trailing slash, to serveLandingPage, which returns the page
 * with a fresh nonce. The page's script posts the address's hash and search as JSON to
 * /auth/handoff. There takeHandoff checks method, Host and Origin, content type, size and field
 * types, answers 204 and emits linkOpened. Any other path is refused by handleRequest, and
 * missingHandler answers it with 404.
 */
#include "host/host_links.h"

#include "support/support_random.h"

#include <QHttpServerRequest>
#include <QHttpServerResponder>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTcpSocket>

using namespace Qt::StringLiterals;

namespace corvel::host {
namespace {

// Upper bound in bytes (16 KiB) on a handoff body; a larger body gets 413 before any JSON parsing.
constexpr qsizetype kMaxHandoff = 16 * 1024;

// Served in the system browser, so it carries its own look; the texts match the app's.
constexpr char kLandingPage[] = R"html(<!doctype html>
<html lang="tr">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<meta name="referrer" content="no-referrer">
<title>Corvel</title>
<style nonce="@NONCE@">
  body { margin: 0; min-height: 100vh; display: grid; place-items: center; background: #393e46;
         color: #e8eaf0; font: 16px/1.5 system-ui, sans-serif; }
  main { max-width: 420px; padding: 32px; border-radius: 16px; background: #222831; text-align: center;
         box-shadow: 0 12px 40px rgba(0, 0, 0, .4); }
  h1 { font-size: 22px; margin: 0 0 8px; color: #ffbc1f; }
  p { margin: 0; color: #aab0c0; }
  [data-state="failed"] h1 { color: #f87171; }
</style>
</head>
<body>
<main data-state="working">
  <h1>Corvel</h1>
  <p id="text">Bağlantı Corvel'e iletiliyor…</p>
</main>
<script nonce="@NONCE@">
(function () {
  var main = document.querySelector('main');
  var text = document.getElementById('text');
  var parts = { hash: location.hash, search: location.search };
  // The tokens should not stay in the browser's history.
  history.replaceState(null, '', location.pathname);
  function show(state, title, line) {
    main.dataset.state = state;
    main.querySelector('h1').textContent = title;
    text.textContent = line;
  }
  fetch('/auth/handoff', { method: 'POST', headers: { 'content-type': 'application/json' }, body: JSON.stringify(parts) })
    .then(function (r) {
      if (!r.ok) throw new Error(String(r.status));
      show('done', 'Corvel\'e dönebilirsin', 'Bağlantı uygulamaya iletildi. Bu sekmeyi kapatabilirsin.');
    })
    .catch(function () {
      show('failed', 'Corvel\'e ulaşılamadı', 'Corvel açıkken bağlantıyı yeniden aç.');
    });
})();
</script>
</body>
</html>
)html";

// Exact comparison: only these two spellings count, so other loopback forms such as an IPv6
// address are refused.
bool isLoopbackHost(const QString &host) { return host == u"127.0.0.1" || host == u"localhost"; }

// Only the landing page itself may hand over a link: a foreign site must not be able to sign
// this app into an account of its choosing.
bool isOwnRequest(const QHttpServerRequest &request, quint16 port) {
    const QUrl host(u"http://"_s + QString::fromLatin1(request.value("host")));
    // A missing Origin parses to an empty scheme and fails; a browser posting from another site
    // sends its own origin, which fails the host or port test.
    const QUrl origin(QString::fromLatin1(request.value("origin")));
    // QUrl::port() is -1 when no port is written, so a portless Host or Origin never equals the
    // real port; a path on the origin is rejected too.
    return isLoopbackHost(host.host()) && host.port() == port && origin.scheme() == u"http" &&
           isLoopbackHost(origin.host()) && origin.port() == port && origin.path().isEmpty();
}

} // namespace

LinkReceiver::LinkReceiver(QObject *parent) : QAbstractHttpServer(parent) {}

// port() is -1 for an address without a port, so the > 0 test rejects it.
bool LinkReceiver::canServe(const QUrl &site) {
    return site.scheme() == u"http" && isLoopbackHost(site.host()) && site.port() > 0;
}

bool LinkReceiver::handleRequest(const QHttpServerRequest &request, QTcpSocket *socket) {
    const QString path = request.url().path();
    // Returning false hands the request back to the server, which ends in missingHandler's 404.
    if (path == u"/auth/callback" || path == u"/auth/callback/") serveLandingPage(request, socket);
    else if (path == u"/auth/handoff") takeHandoff(request, socket);
    else return false;
    return true;
}

void LinkReceiver::missingHandler(const QHttpServerRequest &request, QTcpSocket *socket) {
    makeResponder(request, socket).write(QHttpServerResponder::StatusCode::NotFound);
}

void LinkReceiver::serveLandingPage(const QHttpServerRequest &request, QTcpSocket *socket) {
    QHttpServerResponder responder = makeResponder(request, socket);
    if (request.method() != QHttpServerRequest::Method::Get) {
        responder.write(QHttpServerResponder::StatusCode::MethodNotAllowed);
        return;
    }
    // A new nonce for each response goes into both tags and the policy, so only this page's own
    // inline style and script may run.
    const QByteArray nonce = support::randomToken(16);
    const QByteArray body = QByteArray(kLandingPage).replace("@NONCE@", nonce);
    responder.writeStatusLine(QHttpServerResponder::StatusCode::Ok);
    responder.writeHeader("Content-Type", "text/html; charset=utf-8");
    responder.writeHeader("Cache-Control", "no-store");
    responder.writeHeader("Referrer-Policy", "no-referrer");
    responder.writeHeader("X-Content-Type-Options", "nosniff");
    // connect-src 'self' is what lets the script's fetch reach /auth/handoff on the same origin;
    // default-src 'none' blocks every other load.
    responder.writeHeader("Content-Security-Policy", "default-src 'none'; connect-src 'self'; script-src 'nonce-" + nonce +
                                                         "'; style-src 'nonce-" + nonce + "'; frame-ancestors 'none'");
    responder.writeHeader("Content-Length", QByteArray::number(body.size()));
    responder.writeBody(body);
}

void LinkReceiver::takeHandoff(const QHttpServerRequest &request, QTcpSocket *socket) {
    QHttpServerResponder responder = makeResponder(request, socket);
    if (request.method() != QHttpServerRequest::Method::Post) {
        responder.write(QHttpServerResponder::StatusCode::MethodNotAllowed);
        return;
    }
    // localPort() is the port this request actually reached, so Host and Origin must name this
    // same listener.
    if (!isOwnRequest(request, socket->localPort()) ||
        !request.value("content-type").startsWith("application/json")) {
        responder.write(QHttpServerResponder::StatusCode::Forbidden);
        return;
    }
    if (request.body().size() > kMaxHandoff) {
        responder.write(QHttpServerResponder::StatusCode::PayloadTooLarge);
        return;
    }
    // Invalid JSON or a non-object body yields an empty object, whose missing fields fail the
    // string test below and get 400.
    const QJsonObject parts = QJsonDocument::fromJson(request.body()).object();
    const QJsonValue hash = parts.value(u"hash"), search = parts.value(u"search");
    if (!hash.isString() || !search.isString()) {
        responder.write(QHttpServerResponder::StatusCode::BadRequest);
        return;
    }
    // The answer is written before the signal, so the page reports success whatever the connected
    // slots then do.
    responder.write(QHttpServerResponder::StatusCode::NoContent);
    Q_EMIT linkOpened(hash.toString(), search.toString());
}

} // namespace corvel::host
