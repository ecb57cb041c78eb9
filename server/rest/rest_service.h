#pragma once

#include "db/db_pool.h"
#include "http/http_server.h"
#include "rest/rest_schema.h"

namespace corvel::server::rest {

// Translates the URL grammar of the REST protocol into one parameterised statement per
// request, run as the caller so row-level security decides what is seen and changed.
class RestService {
public:
    RestService(db::Pool &pool, SchemaCache &schema) : m_pool(pool), m_schema(schema) {}

    // /rest/v1/<table> and /rest/v1/rpc/<function>
    QCoro::Task<http::Response> handle(http::Request request, db::Caller caller);

private:
    QCoro::Task<http::Response> read(const http::Request &request, const db::Caller &caller, const Table &table);
    QCoro::Task<http::Response> write(const http::Request &request, const db::Caller &caller, const Table &table);
    QCoro::Task<http::Response> call(const http::Request &request, const db::Caller &caller, const QString &name);

    db::Pool &m_pool;
    SchemaCache &m_schema;
};

// Error body and status of the protocol for a failed statement.
http::Response errorResponse(const db::QueryResult &result, const db::Caller &caller);
http::Response protocolError(int status, const QString &code, const QString &message, const QString &details = {},
                             const QString &hint = {});

} // namespace corvel::server::rest
