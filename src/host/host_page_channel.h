#pragma once

#include "bridge/bridge_dispatcher.h"

#include <QObject>
#include <QPointer>

namespace corvel::host {

// The page's end of the WebChannel: post() carries requests in, message() carries answers and
// updates out. The channel outlives reloads, so each page load begins with attach(): answers to
// requests of an earlier load are dropped instead of settling the new page's calls, which count
// their @extra from 1 again.
class PageChannel : public QObject {
    Q_OBJECT
public:
    PageChannel(bridge::Dispatcher &dispatcher, QObject *parent = nullptr);

    Q_INVOKABLE void attach();
    Q_INVOKABLE void post(const QString &request);

Q_SIGNALS:
    void message(const QString &text);

private:
    QObject *currentLoad();

    bridge::Dispatcher &m_dispatcher;
    QPointer<QObject> m_load; // lives as long as the current page load
};

} // namespace corvel::host
