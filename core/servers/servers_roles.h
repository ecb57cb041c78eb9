#pragma once

#include "backend/backend_client.h"
#include "servers/servers_service.h"
#include "support/support_turns.h"

#include <QCoro/QCoroTask>
#include <QHash>
#include <QJsonObject>
#include <QObject>

#include <optional>

namespace corvel::servers {

struct NewRole {
    QString name, color;
    QStringList permissions;
    std::optional<int> position;
};

struct RoleChange {
    std::optional<QString> name, color;
    std::optional<QStringList> permissions;
};

struct CreatedRole {
    QJsonObject role; // RoleID, RoleName, RoleColor, Permissions, Position; empty on failure
    QString error;
};

// Roles and memberships of a server. Role rows are written directly (the backend's rules
// decide); a member's role and removal go through the backend's procedures. Changes of one
// role (its deletion included), and role choices for one member, are written one after
// another, in the order they were asked for.
class RoleService : public QObject {
public:
    explicit RoleService(backend::BackendClient &client, QObject *parent = nullptr)
        : QObject(parent), m_client(client), m_turns(this) {}

    QCoro::Task<CreatedRole> createRole(QString serverId, NewRole role);
    QCoro::Task<Outcome> updateRole(QString roleId, RoleChange change);
    QCoro::Task<Outcome> deleteRole(QString roleId);
    QCoro::Task<Outcome> assignMemberRole(QString serverId, QString userId, QString roleId);
    QCoro::Task<Outcome> kickMember(QString serverId, QString userId);

private:
    QCoro::Task<Outcome> writeRole(QString roleId, RoleChange change);
    QCoro::Task<Outcome> removeRole(QString roleId);
    QCoro::Task<Outcome> setMemberRole(QString serverId, QString userId, QString roleId);

    backend::BackendClient &m_client;
    support::KeyedTurns m_turns; // one writer per role (or member) at a time
};

} // namespace corvel::servers
