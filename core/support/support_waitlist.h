#pragma once

#include <QObject>
#include <QPointer>
#include <QTimer>

#include <coroutine>
#include <list>
#include <optional>

namespace corvel::support {

// Coroutines waiting for one outcome that another coroutine is producing (for example a token
// refresh in flight). Waiters are resumed through the event loop, never inside release().
template <typename T>
class WaitList {
public:
    explicit WaitList(QObject *context) : m_context(context) {}

    class Awaiter {
    public:
        Awaiter(WaitList *list) : m_list(list) {}
        bool await_ready() const noexcept { return false; }
        void await_suspend(std::coroutine_handle<> h) {
            m_handle = h;
            m_list->m_waiting.push_back(this);
        }
        T await_resume() { return std::move(*m_value); }

    private:
        friend class WaitList;
        WaitList *m_list;
        std::coroutine_handle<> m_handle;
        std::optional<T> m_value;
    };

    Awaiter wait() { return Awaiter(this); }
    bool empty() const { return m_waiting.empty(); }

    void release(const T &value) {
        std::list<Awaiter *> waiting;
        waiting.swap(m_waiting);
        for (Awaiter *a : waiting) {
            a->m_value = value;
            QTimer::singleShot(0, m_context, [h = a->m_handle] { h.resume(); });
        }
    }

private:
    QObject *m_context;
    std::list<Awaiter *> m_waiting;
};

} // namespace corvel::support
