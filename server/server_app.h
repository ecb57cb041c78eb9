#pragma once

#include "auth/auth_service.h"
#include "db/db_pool.h"
#include "http/http_server.h"
#include "realtime/realtime_service.h"
#include "relay/relay_service.h"
#include "rest/rest_schema.h"
#include "rest/rest_service.h"
#include "server_settings.h"
#include "storage/storage_service.h"

#include <memory>

namespace corvel::server {

// The whole backend behind one port: routes every request to its service.
class ServerApp : public QObject {
    Q_OBJECT
public:
    explicit ServerApp(ServerConfig config, QObject *parent = nullptr);
    ~ServerApp() override;

    // Reads the schema and prepares change capture; empty on success, else the reason.
    QCoro::Task<QString> start();
    http::HttpServer &http() { return m_http; }

private:
    QCoro::Task<http::Response> guarded(http::Request request);
    QCoro::Task<bool> ensureSchema();

    ServerConfig m_config;
    http::HttpServer m_http;
    db::Pool m_pool;
    rest::SchemaCache m_schema;
    bool m_schemaLoaded = false;
    rest::RestService m_rest;
    auth::AuthService m_auth;
    storage::StorageService m_storage;
    realtime::RealtimeService m_realtime;
    relay::RelayService m_relay;
};

} // namespace corvel::server
