#pragma once

#include "db/db_pool.h"
#include "http/http_server.h"

namespace corvel::server::auth {

// Who is calling: the publishable key must come with every request (header or ?apikey=);
// a bearer token other than that key must be a valid access token.
struct Gate {
    std::optional<db::Caller> caller;
    http::Response refusal;
};

Gate authorize(const http::Request &request, const QByteArray &publishableKey, const QByteArray &jwtSecret);
// The same check for a token that arrives outside the headers (live channels).
std::optional<db::Caller> callerForToken(const QByteArray &token, const QByteArray &publishableKey,
                                         const QByteArray &jwtSecret, QString *reason);

} // namespace corvel::server::auth
