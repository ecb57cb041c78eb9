/*
 * Turns the backend client's auth replies into AuthResult values for the account screens. Each
 * operation awaits one BackendClient call, or two for Google, and any failed Reply goes through
 * failed() and mapAuthError to a text the screen can show. Sign-up reads the body to tell an
 * immediate session from a pending confirmation and from an address that is already taken. The
 * client stores any session it receives, so these operations only report the outcome and the user
 * object.
 */
#include "accounts/accounts_auth.h"

#include <QJsonArray>

using namespace Qt::StringLiterals;

namespace corvel::accounts {
namespace {

// Assumes the Reply carries an error, so every caller checks ok() first. needsConfirmation, user
// and url stay empty.
AuthResult failed(const backend::Reply &r) {
    return AuthResult{false, mapAuthError(r.error->code, r.error->message), false, {}, {}};
}

} // namespace

// A row matches when the code is equal or the lowercased message contains the row's fragment, and
// the first matching row wins. For example, the message "User already registered" gives the third
// row's text whatever the code. Transport failures are recognised from the "Failed to fetch" text
// that BackendClient::errorReply builds. Anything else passes the backend message through, or a
// generic text when it is empty.
QString mapAuthError(const QString &code, const QString &message) {
    // Lowercased once, so fragment matching ignores case; every fragment in the table is
    // lowercase.
    const QString m = message.toLower();
    const struct { const char16_t *code; const char16_t *needle; const char16_t *text; } table[] = {
        {u"invalid_credentials", u"invalid login credentials", u"E-posta veya şifre hatalı."},
        {u"email_not_confirmed", u"email not confirmed", u"E-posta adresin henüz doğrulanmamış."},
        {u"user_already_exists", u"already registered", u"Bu e-posta adresi zaten kayıtlı."},
        {u"weak_password", u"password should be", u"Şifre çok zayıf. En az 6 karakter kullan."},
        {u"over_email_send_rate_limit", u"rate limit", u"Çok fazla deneme yaptın. Birkaç dakika sonra tekrar dene."},
    };
    for (const auto &row : table)
        if (code == QStringView(row.code) || m.contains(QStringView(row.needle))) return QString::fromUtf16(row.text);
    if (m.contains(u"failed to fetch") || m.contains(u"network")) return u"Sunucuya ulaşılamadı. İnternet bağlantını kontrol et."_s;
    return message.isEmpty() ? u"Beklenmeyen bir hata oluştu."_s : message;
}

QCoro::Task<AuthResult> AuthOperations::signUpWithEmail(SignUpInput input) {
    // full_name joins name and surname with one space and then trims, so an empty surname gives
    // just the name with no trailing space.
    const QJsonObject metadata{{u"full_name"_s, (input.name + u' ' + input.surname).trimmed()},
                               {u"name"_s, input.name},
                               {u"surname"_s, input.surname},
                               {u"birthdate"_s, input.birthdate}};
    const QString returnTo = m_client.config().authCallbackUrl();
    const backend::Reply r = co_await m_client.signUp(input.email, input.password, returnTo, metadata);
    if (!r.ok()) co_return failed(r);
    const QJsonObject body = r.data.toObject();
    // When the backend signs in at once, the user is nested under "user" next to the tokens. When
    // it waits for confirmation, the body is the user itself, which is why the body is used
    // directly here.
    const bool hasSession = !body.value(u"access_token").toString().isEmpty();
    const QJsonObject user = hasSession ? body.value(u"user").toObject() : body;
    // An address that is already registered comes back as a user without identities.
    if (user.value(u"identities").isArray() && user.value(u"identities").toArray().isEmpty())
        co_return AuthResult{false, u"Bu e-posta adresi zaten kayıtlı."_s, false, {}, {}};
    // needsConfirmation is true exactly when no access token came back.
    co_return AuthResult{true, {}, !hasSession, user, {}};
}

QCoro::Task<AuthResult> AuthOperations::signInWithEmail(QString email, QString password) {
    const backend::Reply r = co_await m_client.signInWithPassword(email, password);
    if (!r.ok()) co_return failed(r);
    // signInWithPassword has already stored the session, so only the user goes to the screen.
    co_return AuthResult{true, {}, false, r.data.toObject().value(u"user").toObject(), {}};
}

QCoro::Task<AuthResult> AuthOperations::signInWithGoogle() {
    // Without the provider the server answers the address with a raw error page; say so here.
    const backend::Reply settings = co_await m_client.authSettings();
    if (!settings.ok()) co_return failed(settings);
    // A missing external.google key reads as false, so an unexpected settings body also ends here.
    if (!settings.data.toObject().value(u"external").toObject().value(u"google").toBool())
        co_return AuthResult{false, u"Google ile giriş bu sunucuda açık değil."_s, false, {}, {}};
    QList<std::pair<QString, QString>> params;
    // prompt=select_account asks the provider to show its account chooser instead of reusing the
    // last account.
    params.append({u"prompt"_s, u"select_account"_s});
    co_return AuthResult{true, {}, false, {}, m_client.oauthSignInUrl(u"google"_s, m_client.config().authCallbackUrl(), params)};
}

QCoro::Task<AuthResult> AuthOperations::requestPasswordReset(QString email) {
    // The query marks the return from the email link as a recovery.
    const QString returnTo = m_client.config().authCallbackUrl() + u"?type=recovery"_s;
    const backend::Reply r = co_await m_client.resetPasswordForEmail(email, returnTo);
    if (!r.ok()) co_return failed(r);
    co_return AuthResult{true, {}, false, {}, {}};
}

QCoro::Task<AuthResult> AuthOperations::updatePassword(QString password) {
    const backend::Reply r = co_await m_client.updatePassword(password);
    if (!r.ok()) co_return failed(r);
    // The reply body is the updated user; BackendClient::updatePassword has already put it into
    // the session.
    co_return AuthResult{true, {}, false, r.data.toObject(), {}};
}

} // namespace corvel::accounts
