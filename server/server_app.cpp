/*
 * Builds one HTTP server on top of a database pool and the REST, auth, storage, realtime and relay
 * services, and answers health checks itself. The constructor applies the configured timeouts,
 * then lets each service add its routes and sends every REST path through guarded. start() loads
 * the schema, then starts realtime and then relay, stopping at the first failure. guarded checks
 * credentials, loads the schema if start() could not, and only then hands the request to the REST
 * service.
 */
#include "server_app.h"

#include "auth/auth_caller.h"

using namespace Qt::StringLiterals;
using Method = QHttpServerRequest::Method;

namespace corvel::server {
namespace {

// Runs a trivial query; the pool's error text goes into the 503 body, so a database that is still
// down is visible here.
QCoro::Task<http::Response> health(db::Pool *pool) {
    const db::QueryResult result = co_await pool->run(u"select 1"_s);
    if (!result.ok())
        co_return http::Response::json(503, {{u"status"_s, u"unavailable"_s}, {u"database"_s, result.error}});
    co_return http::Response::json(200, {{u"status"_s, u"ok"_s}, {u"version"_s, QStringLiteral(CORVEL_VERSION)}});
}

} // namespace

// Members are built in header order, so m_config is filled before m_pool and the services read it,
// and m_pool and m_schema exist before m_rest and m_realtime take references to them.
ServerApp::ServerApp(ServerConfig config, QObject *parent)
    : QObject(parent), m_config(std::move(config)), m_pool(m_config.databaseUrl, m_config.dbPoolSize),
      m_rest(m_pool, m_schema), m_auth(m_config, m_pool), m_storage(m_config, m_pool),
      m_realtime(m_config, m_pool, m_schema), m_relay(m_config, m_pool) {
    http::Limits limits;
    limits.readTimeout = std::chrono::milliseconds(m_config.readTimeoutMs);
    limits.idleTimeout = std::chrono::milliseconds(m_config.idleTimeoutMs);
    m_http.setLimits(limits);
    m_pool.setStatementTimeout(std::chrono::milliseconds(m_config.statementTimeoutMs));
    // Where this server's stored files are public, for the rules on image addresses.
    m_pool.setSessionSetting(u"corvel.public_storage"_s, m_config.externalUrl + u"/storage/v1/object/public/"_s);
    m_auth.registerRoutes(m_http);
    m_storage.registerRoutes(m_http);
    m_realtime.attach(m_http);
    m_relay.attach(m_http);
    // Both health paths share this one lambda.
    auto healthRoute = [this](http::Request) { return health(&m_pool); };
    m_http.route(Method::Get, u"/health"_s, healthRoute);
    m_http.route(Method::Get, u"/auth/v1/health"_s, healthRoute);
    for (Method m : {Method::Get, Method::Head, Method::Post, Method::Patch, Method::Delete})
        // Rows and procedure arguments of a chat client are small; 1 MiB keeps parsing a body in
        // the low milliseconds on the event loop.
        m_http.route(m, u"/rest/v1/*"_s, [this](http::Request r) { return guarded(std::move(r)); }, 1 << 20);
}

ServerApp::~ServerApp() = default;

// A schema failure returns before realtime and relay start; once m_schemaLoaded is set, a later
// realtime or relay failure does not clear it.
QCoro::Task<QString> ServerApp::start() {
    const QString error = co_await m_schema.load(m_pool);
    if (!error.isEmpty()) co_return u"cannot read the database schema yet: "_s + error;
    m_schemaLoaded = true;
    const QString live = co_await m_realtime.start();
    if (!live.isEmpty()) co_return u"live changes are off: "_s + live;
    const QString relay = co_await m_relay.start();
    if (!relay.isEmpty()) co_return u"the relay is off: "_s + relay;
    co_return QString();
}

QCoro::Task<bool> ServerApp::ensureSchema() {
    // Retries the schema load on each REST request until one succeeds, then never reloads.
    if (!m_schemaLoaded) m_schemaLoaded = (co_await m_schema.load(m_pool)).isEmpty();
    co_return m_schemaLoaded;
}

QCoro::Task<http::Response> ServerApp::guarded(http::Request request) {
    const auth::Gate gate = auth::authorize(request, m_config.publishableKey, m_config.jwtSecret);
    // A refused caller gets its refusal before any database work, including the schema load.
    if (!gate.caller) co_return gate.refusal;
    if (!co_await ensureSchema())
        co_return rest::protocolError(503, u"PGRST002"_s, u"Could not query the database for the schema cache. Retrying."_s);
    co_return co_await m_rest.handle(std::move(request), *gate.caller);
}

} // namespace corvel::server
