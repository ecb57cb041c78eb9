/*
 * Renders the outbox folder as one HTML page for local requests only. outboxPage first refuses
 * anything that is not from a loopback peer under a loopback host name, or that carries proxy
 * headers. It then takes up to 50 of the newest .eml files, and readMail parses each into
 * recipient, subject, date and body. Every field is HTML-escaped, and linkified also turns web
 * addresses in the body into anchors. The answer forbids caching and allows only its inline style.
 */
#include "auth/auth_outbox_page.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>

using namespace Qt::StringLiterals;

namespace corvel::server::auth {
namespace {

// The page lists at most this many mails, however many files the folder holds.
constexpr int kShown = 50;

struct Mail {
    QString to, subject, date, body;
};

Mail readMail(const QString &path) {
    QFile file(path);
    Mail mail;
    if (!file.open(QIODevice::ReadOnly)) return mail;
    // Only the first 256 KiB of a file are read, so a longer mail is shown cut off.
    const QString text = QString::fromUtf8(file.read(256 * 1024));
    // Headers end at the first blank line; without one the whole text is treated as headers and
    // the body stays empty.
    const qsizetype split = text.indexOf(u"\r\n\r\n"_s);
    const QString head = split < 0 ? text : text.left(split);
    mail.body = split < 0 ? QString() : text.mid(split + 4).trimmed().replace(u"\r\n"_s, u"\n"_s);
    for (const QString &line : head.split(u"\r\n"_s)) {
        const qsizetype colon = line.indexOf(u':');
        // Lines without a colon are skipped; only To, Subject and Date are kept, matched
        // regardless of case.
        if (colon < 0) continue;
        const QString name = line.left(colon).toLower(), value = line.mid(colon + 1).trimmed();
        if (name == u"to") mail.to = value;
        else if (name == u"subject") mail.subject = value;
        else if (name == u"date") mail.date = value;
    }
    return mail;
}

// Escaped text with web addresses turned into links.
QString linkified(const QString &text) {
    static const QRegularExpression address(u"https?://[^\\s<>\"']+"_s);
    QString out;
    qsizetype at = 0;
    for (auto it = address.globalMatch(text); it.hasNext();) {
        const auto m = it.next();
        out += text.mid(at, m.capturedStart() - at).toHtmlEscaped();
        const QString url = m.captured().toHtmlEscaped();
        out += u"<a href=\"%1\">%1</a>"_s.arg(url);
        at = m.capturedEnd();
    }
    return out + text.mid(at).toHtmlEscaped();
}

} // namespace

http::Response outboxPage(const QString &outboxDir, const http::Request &request) {
    http::Response response;
    // Loopback peers only, and only under a loopback name: a web page whose name was pointed
    // at 127.0.0.1 (DNS rebinding) or a proxy on this machine must not read the mails.
    const QString host = QString::fromLatin1(request.header("host")).toLower();
    // "localhost:8080" gives "localhost", and "[::1]:8080" gives "[::1]" with its brackets, which
    // is the form compared below.
    const QString name = host.startsWith(u'[') ? host.left(host.indexOf(u']') + 1) : host.section(u':', 0, 0);
    const bool loopbackName = name == u"127.0.0.1" || name == u"localhost" || name == u"[::1]";
    const bool proxied = !request.header("forwarded").isEmpty() || !request.header("x-forwarded-for").isEmpty() ||
                         !request.header("x-forwarded-host").isEmpty() || !request.header("x-real-ip").isEmpty();
    // A refused request gets the same plain 404 as an unknown path.
    if (!request.remote.isLoopback() || !loopbackName || proxied) {
        response.status = 404;
        response.contentType = "text/plain; charset=utf-8";
        response.body = "not found\n";
        return response;
    }
    // Files are named from a millisecond timestamp, so reversed name order puts the newest first.
    const QFileInfoList files =
        QDir(outboxDir).entryInfoList({u"*.eml"_s}, QDir::Files, QDir::Name | QDir::Reversed); // named by time: newest first
    QString items;
    for (qsizetype i = 0; i < files.size() && i < kShown; ++i) {
        const Mail mail = readMail(files[i].filePath());
        items += u"<article><header><strong>%1</strong><span>%2</span></header><div class=\"to\">%3</div><pre>%4</pre></article>"_s
                     .arg(mail.subject.toHtmlEscaped(), mail.date.toHtmlEscaped(), mail.to.toHtmlEscaped(), linkified(mail.body));
    }
    // An empty or missing folder yields no items and shows this notice in their place.
    if (items.isEmpty()) items = u"<p class=\"empty\">No mail yet. Mails sent by this server appear here.</p>"_s;
    const QString page =
        u"<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\"><title>Corvel outbox</title>"
        "<meta name=\"viewport\" content=\"width=device-width\"><style>"
        "body{font:15px/1.45 system-ui,sans-serif;margin:0;background:#222831;color:#eeeeee}"
        "main{max-width:760px;margin:0 auto;padding:24px}h1{font-size:1.3rem;color:#ffbc1f}"
        "article{background:#393e46;border-radius:10px;padding:14px 16px;margin:12px 0}"
        "header{display:flex;justify-content:space-between;gap:12px}header span,.to{color:#b8bcc4;font-size:.85rem}"
        "pre{white-space:pre-wrap;overflow-wrap:anywhere;font:inherit;margin:8px 0 0}a{color:#ffbc1f}"
        ".empty{color:#b8bcc4}</style></head><body><main><h1>Outbox</h1>"
        "<p class=\"to\">Mails this server would have sent (no mail server is set). Newest first; reload for new ones.</p>"_s +
        items + u"</main></body></html>"_s;
    response.contentType = "text/html; charset=utf-8";
    response.body = page.toUtf8();
    response.headers.append(qMakePair(QByteArray("Cache-Control"), QByteArray("no-store")));
    // default-src 'none' blocks scripts, images and fetches; only the inline style block is
    // allowed to apply.
    response.headers.append(qMakePair(QByteArray("Content-Security-Policy"), QByteArray("default-src 'none'; style-src 'unsafe-inline'")));
    return response;
}

} // namespace corvel::server::auth
