#pragma once

#include "accounts/accounts_auth.h"
#include "accounts/accounts_session.h"
#include "backend/backend_client.h"
#include "backend/backend_realtime.h"
#include "bridge/bridge_api.h"
#include "bridge/bridge_file_drop.h"
#include "messaging/messaging_direct.h"
#include "messaging/messaging_gifs.h"
#include "messaging/messaging_messages.h"
#include "messaging/messaging_typing.h"
#include "notifications/notifications_service.h"
#include "profiles/profiles_friends.h"
#include "profiles/profiles_service.h"
#include "relay/relay_client.h"
#include "servers/servers_channels.h"
#include "servers/servers_roles.h"
#include "servers/servers_service.h"
#include "voice/voice_session.h"
#include "support/support_kvstore.h"

#include <chrono>
#include <memory>

namespace corvel::bridge {

// The client core behind the page: store, backend client and every service, built in one
// place for the host and the tests. A new service is added here and to `services()`.
struct ClientCore {
    ClientCore(const support::ClientConfig &config, const QString &storePath,
               std::unique_ptr<accounts::Ticker> heartbeat = nullptr,
               std::chrono::milliseconds loadingLimit = std::chrono::seconds(8))
        : store(storePath), client(config, &store), session(client, std::move(heartbeat), loadingLimit), auth(client),
          profiles(client), gifs(config), relay(config.relayUrl, [this] { return client.accessToken(); }) {
        // The relay speaks as the signed-in account: a sign-in, sign-out or another account
        // starts a new connection with the new token (a refreshed token waits for the next one).
        QObject::connect(&client, &backend::BackendClient::authStateChanged, &relay, [this](const QString &event, const QJsonObject &) {
            if (event == u"SIGNED_IN" || event == u"SIGNED_OUT") relay.reconnect();
        });
        voice.setChannelWatch(voice::VoiceSession::channelWatchOver(client, realtime));
    }

    CoreServices services() { return {&session, &auth, &profiles, &files, &friends, &notifications, &messages, &direct, &typing, &gifs, &servers, &roles, &channels, &voice}; }

    support::KvStore store;
    backend::BackendClient client;
    accounts::SessionService session;
    accounts::AuthOperations auth;
    profiles::ProfileService profiles;
    backend::RealtimeClient realtime{client};
    notifications::NotificationService notifications{client, realtime};
    profiles::FriendshipService friends{client, notifications};
    messaging::MessageService messages{client, realtime};
    messaging::DirectConversations direct{client};
    messaging::GifService gifs;
    FileDrop files;
    // Not connected here: its first user calls open(). The token is empty when signed out.
    relay::RelayClient relay;
    messaging::TypingService typing{relay};
    servers::ServerService servers{client};
    servers::RoleService roles{client};
    servers::ChannelService channels{client, realtime};
    voice::VoiceSession voice{relay, store, client.config().stunHosts,
                              [this] {
                                  const auto &me = session.state().userData;
                                  return voice::VoiceSession::Identity{session.uid(), me ? me->nickName : QString()};
                              },
                              voice::VoiceSession::lookupOver(client)};
};

} // namespace corvel::bridge
