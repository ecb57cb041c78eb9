#pragma once

#include "http/http_server.h"

#include <QString>

namespace corvel::server::auth {

// The mails written to the outbox, newest first, as one page for whoever runs the server on
// this machine: recipient, subject, date and the text with its links clickable. Answered to
// loopback peers only; others get 404, as if there were no such page.
http::Response outboxPage(const QString &outboxDir, const http::Request &request);

} // namespace corvel::server::auth
