// A stand-in for the desktop's notification service, for the window's smoke tests: takes the
// service's name on the bus at argv[1], prints "ready" and then one JSON line per call, and on
// "invoke <id>" from stdin clicks that notification (ActionInvoked with "default").
#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSocketNotifier>

#include <cstdio>
#include <unistd.h>

using namespace Qt::StringLiterals;

namespace {

// This is the object path and interface under which StandIn is exported. The interface name is
// also the service name claimed on the bus and the interface of the ActionInvoked signal.
constexpr char kPath[] = "/org/freedesktop/Notifications";
constexpr char kInterface[] = "org.freedesktop.Notifications";

// Each record is written as one compact JSON line and flushed at once, so a reader of the pipe
// sees it without waiting for the buffer to fill.
void print(const QJsonObject &o) {
    std::printf("%s\n", QJsonDocument(o).toJson(QJsonDocument::Compact).constData());
    std::fflush(stdout);
}

// The D-Bus Interface class info makes each public slot appear as a method of that interface once
// it is exported with ExportAllSlots.
class StandIn : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")
public Q_SLOTS:
    QStringList GetCapabilities() { return {u"body"_s, u"body-markup"_s, u"actions"_s}; }
    uint Notify(const QString &app, uint replaces, const QString &icon, const QString &summary, const QString &body,
                const QStringList &actions, const QVariantMap &hints, int) {
        // A nonzero replaces reuses that id. Otherwise ids count up from 1, so the first new
        // notification gets 1 and the second gets 2.
        const uint id = replaces ? replaces : ++m_next;
        // Of the hints, only desktop-entry is reported, and it is empty when absent. The last
        // argument, the expire timeout, is ignored.
        print({{u"call"_s, u"Notify"_s}, {u"id"_s, int(id)}, {u"replaces"_s, int(replaces)}, {u"app"_s, app}, {u"icon"_s, icon},
               {u"summary"_s, summary}, {u"body"_s, body}, {u"actions"_s, QJsonArray::fromStringList(actions)},
               {u"desktopEntry"_s, hints.value(u"desktop-entry"_s).toString()}});
        return id;
    }
    void CloseNotification(uint id) { print({{u"call"_s, u"CloseNotification"_s}, {u"id"_s, int(id)}}); }

private:
    uint m_next = 0;
};

} // namespace

// argv[1] is the bus address. Without it the process exits with 2, and if the object or the
// service name cannot be registered it exits with 1, in both cases before printing ready.
int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    if (argc < 2) return 2;
    QDBusConnection bus = QDBusConnection::connectToBus(QString::fromLocal8Bit(argv[1]), u"stand-in"_s);
    StandIn standIn;
    if (!bus.registerObject(QLatin1StringView(kPath), &standIn, QDBusConnection::ExportAllSlots) ||
        !bus.registerService(QLatin1StringView(kInterface)))
        return 1;
    // Stdin is read through a socket notifier, so commands arrive inside the Qt event loop
    // alongside the D-Bus calls.
    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QByteArray pending;
    QObject::connect(&input, &QSocketNotifier::activated, &app, [&] {
        char buffer[256];
        // End of input or a read error quits the event loop, so closing the pipe ends the process.
        const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (n <= 0) return app.quit();
        pending.append(buffer, n);
        // Bytes are buffered until a newline, and each complete line is removed once it has been
        // looked at. For example, "invoke 3\nin" sends the signal for id 3 and keeps "in" for the
        // next read.
        for (qsizetype end; (end = pending.indexOf('\n')) >= 0; pending.remove(0, end + 1)) {
            const QList<QByteArray> words = pending.left(end).split(' ');
            // Lines that do not start with the word invoke are skipped silently.
            if (words.value(0) != "invoke") continue;
            QDBusMessage signal = QDBusMessage::createSignal(QLatin1StringView(kPath), QLatin1StringView(kInterface), u"ActionInvoked"_s);
            // A missing or non-numeric id becomes 0 through toUInt. The signal carries the action
            // key default.
            signal << uint(words.value(1).toUInt()) << u"default"_s;
            bus.send(signal);
        }
    });
    // ready is printed only after both registrations succeed, so a reader can wait for it before
    // sending notifications.
    print({{u"call"_s, u"ready"_s}});
    return app.exec();
}

#include "notification_standin_main.moc"
