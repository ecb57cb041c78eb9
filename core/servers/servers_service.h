#pragma once

#include <QLoggingCategory>

#include "backend/backend_client.h"

#include <QCoro/QCoroTask>
#include <QJsonArray>
#include <QJsonObject>
#include <QStringList>

#include <optional>

namespace corvel::servers {

// What a caller hands to createServer and updateServer. A field left out keeps its stored value
// in an update and takes its default in a creation (no description, public, no images, no tags).
struct ServerInput {
    QString name;
    std::optional<QString> description, type, iconUrl, bannerUrl;
    std::optional<QJsonArray> tags;
};

// A change that succeeded, or the text that tells the user why not.
struct Outcome {
    bool ok = false;
    QString error;
};

// A write that asked for its rows back: an error fails with `failure`, no row with `refused`
// (the row rules hide what one may not change), both logged as `log` with `key`.
Outcome rowsWritten(const backend::Reply &r, const QLoggingCategory &category, const QString &log, const QString &key,
                    const QString &failure, const QString &refused = {});

struct CreatedServer {
    QJsonObject row; // the stored server row; empty on failure
    QString error;
};

struct Joined {
    bool ok = false;
    bool already = false;
};

// The client's gateway to servers, their memberships and tags. Keeps no state: every call
// asks the backend. Reads log their failure and give an empty answer; changes say why they
// failed. A change the backend's rules refuse is a failure, never a success.
class ServerService {
public:
    explicit ServerService(backend::BackendClient &client) : m_client(client) {}

    // Made in one backend step with its starting roles, channels, the owner's membership and
    // tags (the signed-in account owns it).
    QCoro::Task<CreatedServer> createServer(ServerInput input, QString ownerId);
    QCoro::Task<QJsonArray> getUserServers(QString uid);
    QCoro::Task<QJsonObject> getVoiceChannelsMap(QStringList serverIds);
    // One read; `viewer`'s permissions come with it as OwnPermissions.
    QCoro::Task<std::optional<QJsonObject>> getServerById(QString serverId, QString viewer = {});
    QCoro::Task<Outcome> updateServer(QString serverId, ServerInput input);
    QCoro::Task<Outcome> deleteServer(QString serverId);
    QCoro::Task<QJsonArray> getPublicServers();
    QCoro::Task<Joined> joinServer(QString serverId, QString uid);
    // The member list's entries (profiles with presence applied), in one read.
    QCoro::Task<std::optional<QJsonArray>> getServerMembers(QString serverId);

    // The user's text for an input the backend would refuse, or empty.
    QString inputProblem(const ServerInput &input) const;
    // An image address we show: the backend's bucket or a packaged default, else "".
    QString shownImage(const QJsonValue &url, const QString &bucket) const;

private:
    backend::BackendClient &m_client;
};

} // namespace corvel::servers
