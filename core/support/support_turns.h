#pragma once

#include <QHash>
#include <QObject>
#include <QString>
#include <QTimer>

#include <coroutine>
#include <deque>
#include <memory>

namespace corvel::support {

// One coroutine at a time per key, the others in the order they came: writes to one thing land
// in the order they were asked for. The next in line is resumed through the event loop, never
// inside leave().
//
//     auto turn = turns.turn(key); // named: g++ 12 mishandles braced temporaries in co_await
//     co_await turn;
//     … the write …
//     turns.leave(key);
class KeyedTurns {
public:
    explicit KeyedTurns(QObject *context) : m_context(context) {}

    class Turn {
    public:
        Turn(KeyedTurns *turns, QString key) : m_turns(turns), m_key(std::move(key)) {}
        bool await_ready() {
            auto &line = m_turns->m_lines[m_key];
            if (!line) line = std::make_shared<Line>();
            if (line->busy) return false;
            line->busy = true;
            return true;
        }
        void await_suspend(std::coroutine_handle<> h) { m_turns->m_lines[m_key]->waiting.push_back(h); }
        void await_resume() {}

    private:
        KeyedTurns *m_turns;
        QString m_key;
    };

    Turn turn(const QString &key) { return Turn(this, key); }

    void leave(const QString &key) {
        const auto line = m_lines.value(key);
        if (!line) return;
        if (line->waiting.empty()) {
            m_lines.remove(key);
            return;
        }
        // The line stays busy: the next in line takes it over.
        const std::coroutine_handle<> next = line->waiting.front();
        line->waiting.pop_front();
        QTimer::singleShot(0, m_context, [next] { next.resume(); });
    }

private:
    struct Line {
        bool busy = false;
        std::deque<std::coroutine_handle<>> waiting;
    };
    QObject *m_context;
    QHash<QString, std::shared_ptr<Line>> m_lines;
};

} // namespace corvel::support
