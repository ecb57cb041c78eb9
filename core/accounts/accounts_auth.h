#pragma once

#include "backend/backend_client.h"

namespace corvel::accounts {

// The Turkish text the account screens show for a backend error.
QString mapAuthError(const QString &code, const QString &message);

struct AuthResult {
    bool ok = false;
    QString error;               // mapAuthError's text when not ok
    bool needsConfirmation = false;
    QJsonObject user;
    QString url;                 // external sign-in: the address to open in the browser
};

struct SignUpInput {
    QString name, surname, email, password, birthdate;
};

// The five account operations of the sign-up, sign-in and recovery screens. They never throw;
// every failure comes back as `ok` false with the text to show.
class AuthOperations {
public:
    explicit AuthOperations(backend::BackendClient &client) : m_client(client) {}

    QCoro::Task<AuthResult> signUpWithEmail(SignUpInput input);
    QCoro::Task<AuthResult> signInWithEmail(QString email, QString password);
    // The provider's sign-in address, once the server says Google sign-in is enabled.
    QCoro::Task<AuthResult> signInWithGoogle();
    QCoro::Task<AuthResult> requestPasswordReset(QString email);
    QCoro::Task<AuthResult> updatePassword(QString password);
    backend::BackendClient &client() { return m_client; }

private:
    backend::BackendClient &m_client;
};

} // namespace corvel::accounts
