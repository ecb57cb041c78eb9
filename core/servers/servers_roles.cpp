/*
 * Implements RoleService's writes. Role rows are inserted, updated and deleted through
 * backend::Query on the "roles" table, while a member's role choice and a kick go through named
 * backend procedures. Input is checked locally first, with the role name rules from servers_rules
 * and a #RRGGBB colour. Backend failures become user text through rowsWritten or refusalText.
 * updateRole, deleteRole and assignMemberRole wait for a turn on m_turns under a key (the role id,
 * or "member:<server>/<user>"), run their private writer, then leave the turn, so writes that
 * share a key run one at a time in call order.
 */
#include "servers/servers_roles.h"

#include "backend/backend_query.h"
#include "servers/servers_rules.h"

#include <QJsonArray>
#include <QLoggingCategory>
#include <QRegularExpression>

using namespace Qt::StringLiterals;

namespace corvel::servers {
namespace {
// Uses the same category name as the server service, so role and server messages are filtered
// together.
Q_LOGGING_CATEGORY(lcRoles, "corvel.servers")

bool isColor(const QString &c) {
    // Anchored at both ends: exactly "#" and six hex digits of either case, so "#b9bbbe" passes
    // while "#FFF" and "B9BBBE" fail.
    static const QRegularExpression rgb(u"^#[0-9A-Fa-f]{6}$"_s);
    return rgb.match(c).hasMatch();
}

// Turns a backend row into the page's role shape; a missing colour gets the same default
// createRole uses, and a non-array permissions field becomes an empty list.
QJsonObject roleEntry(const QJsonObject &row) {
    return QJsonObject{{u"RoleID"_s, row.value(u"id")},
                       {u"RoleName"_s, row.value(u"name").toString()},
                       {u"RoleColor"_s, row.value(u"color").toString(u"#B9BBBE"_s)},
                       {u"Permissions"_s, row.value(u"permissions").isArray() ? row.value(u"permissions") : QJsonArray()},
                       {u"Position"_s, row.value(u"position").toInt()}};
}

} // namespace

QCoro::Task<CreatedRole> RoleService::createRole(QString serverId, NewRole role) {
    // A blank or all-space name is replaced by a default before any check, so creating a role with
    // no name still succeeds.
    const QString name = role.name.trimmed().isEmpty() ? u"Yeni Rol"_s : role.name.trimmed();
    const QString color = role.color.isEmpty() ? u"#B9BBBE"_s : role.color;
    // The colour is checked only after defaulting, so an empty colour never fails but a malformed
    // one that was given does.
    if (const QString problem = roleNameProblem(name); !problem.isEmpty()) co_return CreatedRole{{}, problem};
    if (!isColor(color)) co_return CreatedRole{{}, u"Renk #RRGGBB biçiminde olmalı"_s};
    auto q = backend::Query::from(u"roles"_s);
    // A position that was not given is stored as 1.
    q.insert(QJsonObject{{u"server_id"_s, serverId},
                         {u"name"_s, name},
                         {u"color"_s, color},
                         {u"permissions"_s, QJsonArray::fromStringList(role.permissions)},
                         {u"position"_s, role.position.value_or(1)}},
             true)
        .single();
    const backend::Reply r = co_await m_client.execute(std::move(q));
    if (!r.ok()) {
        qCWarning(lcRoles).noquote() << "Error creating role:" << r.error->message;
        co_return CreatedRole{{}, u"Rol oluşturulamadı"_s};
    }
    // The inserted row is read back as a single object and reshaped, so the caller receives the
    // backend's id and values.
    co_return CreatedRole{roleEntry(r.data.toObject()), {}};
}

QCoro::Task<Outcome> RoleService::updateRole(QString roleId, RoleChange change) {
    // A change that sets nothing succeeds without a turn or a backend call.
    if (!change.name && !change.color && !change.permissions) co_return Outcome{true, {}};
    if (change.name) {
        // roleNameProblem trims before judging, and writeRole trims again before storing, so the
        // checked and stored names match.
        if (const QString problem = roleNameProblem(*change.name); !problem.isEmpty()) co_return Outcome{false, problem};
    }
    if (change.color && !isColor(*change.color)) co_return Outcome{false, u"Renk #RRGGBB biçiminde olmalı"_s};
    // Waiting on the role id's turn keeps this write behind earlier updates and deletes of the
    // same role.
    auto turn = m_turns.turn(roleId); // named: g++ 12 mishandles braced temporaries in co_await
    co_await turn;
    const Outcome done = co_await writeRole(roleId, std::move(change));
    m_turns.leave(roleId);
    co_return done;
}

QCoro::Task<Outcome> RoleService::writeRole(QString roleId, RoleChange change) {
    QJsonObject fields;
    if (change.name) fields.insert(u"name"_s, change.name->trimmed());
    if (change.color) fields.insert(u"color"_s, *change.color);
    if (change.permissions) fields.insert(u"permissions"_s, QJsonArray::fromStringList(*change.permissions));
    auto q = backend::Query::from(u"roles"_s);
    // The update is filtered by id; rowsWritten treats an empty list of returned rows as failure,
    // which is how a row the backend's rules refuse shows up.
    q.update(fields, true).eq(u"id"_s, roleId);
    const backend::Reply r = co_await m_client.execute(std::move(q));
    co_return rowsWritten(r, lcRoles(), u"Error updating role:"_s, roleId, u"Rol güncellenemedi"_s);
}

QCoro::Task<Outcome> RoleService::deleteRole(QString roleId) {
    // Behind the role's edits still waiting, never ahead of them.
    auto turn = m_turns.turn(roleId);
    co_await turn;
    const Outcome done = co_await removeRole(roleId);
    m_turns.leave(roleId);
    co_return done;
}

QCoro::Task<Outcome> RoleService::removeRole(QString roleId) {
    auto q = backend::Query::from(u"roles"_s);
    // A delete is judged like an update: an error or no returned row gives the failure text.
    q.remove(true).eq(u"id"_s, roleId);
    const backend::Reply r = co_await m_client.execute(std::move(q));
    co_return rowsWritten(r, lcRoles(), u"Error deleting role:"_s, roleId, u"Rol silinemedi"_s);
}

QCoro::Task<Outcome> RoleService::assignMemberRole(QString serverId, QString userId, QString roleId) {
    // Two quick choices for one member land in the order they were made.
    const QString key = u"member:"_s + serverId + u'/' + userId;
    auto turn = m_turns.turn(key);
    co_await turn;
    const Outcome done = co_await setMemberRole(serverId, userId, roleId);
    m_turns.leave(key);
    co_return done;
}

QCoro::Task<Outcome> RoleService::setMemberRole(QString serverId, QString userId, QString roleId) {
    QJsonObject args{{u"_server_id"_s, serverId}, {u"_user_id"_s, userId}, {u"_role_id"_s, roleId}};
    // The procedure performs the assignment and its checks; its error message goes to refusalText
    // so known refusals read as user text and the rest as the fallback.
    const backend::Reply r = co_await m_client.rpc(u"set_member_role"_s, std::move(args));
    if (!r.ok()) {
        qCWarning(lcRoles).noquote() << "Error assigning role:" << r.error->message;
        co_return Outcome{false, refusalText(r.error->message, u"Rol atanamadı"_s)};
    }
    co_return Outcome{true, {}};
}

// A kick takes no turn, so it is not ordered against role choices for the same member.
QCoro::Task<Outcome> RoleService::kickMember(QString serverId, QString userId) {
    QJsonObject args{{u"_server_id"_s, serverId}, {u"_user_id"_s, userId}};
    const backend::Reply r = co_await m_client.rpc(u"kick_server_member"_s, std::move(args));
    if (!r.ok()) {
        qCWarning(lcRoles).noquote() << "Error kicking member:" << r.error->message;
        co_return Outcome{false, refusalText(r.error->message, u"Üye atılamadı"_s)};
    }
    co_return Outcome{true, {}};
}

} // namespace corvel::servers
