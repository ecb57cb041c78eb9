#pragma once

#include "db/db_pool.h"
#include "http/http_server.h"
#include "server_settings.h"

namespace corvel::server::storage {

// Buckets of files under <data-dir>/storage. Who may write where is decided by the row rules
// on storage.objects, run as the caller; size and kind limits come from the bucket.
class StorageService {
public:
    StorageService(const ServerConfig &config, db::Pool &pool);
    void registerRoutes(http::HttpServer &server);

private:
    QCoro::Task<http::Response> upload(http::Request request, bool forceUpsert);
    QCoro::Task<http::Response> readPublic(http::Request request);

    const ServerConfig &m_config;
    db::Pool &m_pool;
    QString m_root;
};

// "bucket/path/to/file" split and checked: no empty, "." or ".." segments, no backslashes or
// control characters. Empty result means the key is refused.
std::optional<std::pair<QString, QString>> splitKey(const QString &key);

// The file part of a multipart/form-data body, with its declared type.
struct Upload {
    QByteArray bytes;
    QString contentType;
    QString cacheControl;
};
std::optional<Upload> parseMultipart(const QByteArray &contentType, const QByteArray &body);

} // namespace corvel::server::storage
