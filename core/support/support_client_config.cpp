/*
 * Lists the client's settings with their defaults and help text, then turns loaded Settings into a
 * checked ClientConfig. clientSettingSpecs feeds the Settings constructor and usage text, and
 * clientConfigFrom runs once loading is done. It validates the addresses, requires the publishable
 * key, defaults the relay address and splits the STUN list.
 */
#include "support/support_client_config.h"

using namespace Qt::StringLiterals;

namespace corvel::support {

QList<SettingSpec> clientSettingSpecs() {
    return {
        {u"backend-url"_s, u"CORVEL_BACKEND_URL"_s, u"http://127.0.0.1:54321"_s, u"address of the backend (corvel-server or a hosted project)"_s},
        publishableKeySetting(u"the backend's publishable key"_s),
        siteUrlSetting(u"web site that e-mail links and external sign-in return to (a loopback address is served by Corvel itself)"_s),
        {u"relay-url"_s, u"CORVEL_RELAY_URL"_s, {}, u"address of the relay server (default: the backend's, where corvel-server serves it)"_s},
        {u"gif-url"_s, u"CORVEL_GIF_URL"_s, u"https://api.klipy.com"_s, u"address of the GIF service"_s},
        {u"gif-key"_s, u"CORVEL_GIF_KEY"_s, {}, u"key of the GIF service"_s},
        {u"stun-hosts"_s, u"CORVEL_STUN_HOSTS"_s, u"stun:stun.l.google.com:19302,stun:global.stun.twilio.com:3478"_s, u"comma-separated STUN servers for calls"_s},
        {u"animation-url"_s, u"CORVEL_ANIMATION_URL"_s, {}, u"address of the friends screen's animation"_s},
    };
}

std::optional<ClientConfig> clientConfigFrom(const Settings &settings, QString *error) {
    auto url = [&](const QString &key, QUrl *out) {
        const QUrl u(settings.value(key), QUrl::StrictMode);
        if (!u.isValid() || (u.scheme() != u"http" && u.scheme() != u"https") || u.host().isEmpty()) {
            *error = u"setting %1 must be an http(s) address, got \"%2\""_s.arg(key, settings.value(key));
            return false;
        }
        *out = u;
        return true;
    };
    ClientConfig c;
    QUrl site;
    // The checks short-circuit, so the first bad address is the one reported. site-url is
    // validated here but stored as the raw string further down.
    if (!url(u"backend-url"_s, &c.backendUrl) || !url(u"site-url"_s, &site) || !url(u"gif-url"_s, &c.gifUrl))
        return std::nullopt;
    // relay-url has no default, so it stays empty unless set, and then the backend address is
    // reused.
    if (settings.value(u"relay-url"_s).isEmpty()) c.relayUrl = c.backendUrl;
    else if (!url(u"relay-url"_s, &c.relayUrl)) return std::nullopt;
    c.publishableKey = settings.value(u"publishable-key"_s);
    // This check runs even when Settings::checkRequired was never called.
    if (c.publishableKey.isEmpty()) {
        *error = u"setting publishable-key is missing (set CORVEL_PUBLISHABLE_KEY, --publishable-key, or \"publishable-key = ...\" in the config file)"_s;
        return std::nullopt;
    }
    c.siteUrl = settings.value(u"site-url"_s);
    if (c.siteUrl.endsWith(u'/')) c.siteUrl.chop(1);
    c.gifKey = settings.value(u"gif-key"_s);
    // Empty pieces are skipped before trimming: "a, b,,c" gives a, b and c, but " , " keeps one
    // empty entry.
    for (const QString &h : settings.value(u"stun-hosts"_s).split(u',', Qt::SkipEmptyParts)) c.stunHosts.append(h.trimmed());
    c.animationUrl = settings.value(u"animation-url"_s);
    return c;
}

} // namespace corvel::support
