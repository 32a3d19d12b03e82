/*
 * Moves backend records from the posting thread to the thread the bridge lives on. post() wraps
 * the record's address and run in an event, Qt delivers it to event(), which queues it, and
 * drain() feeds the queue to the handler. m_dispatching and the Hold count both stop drain(), so
 * entries wait until neither applies.
 */
#include "clients/qt/BackendBridge.h"

#include <QCoreApplication>
#include <QMetaObject>

#include <atomic>

namespace {
// Atomic because post() reads it on backend threads while install() writes it.
std::atomic<BackendBridge *> theBridge{nullptr};
} // namespace

// The function-local static registers the number once, even when two threads make the first call
// together.
QEvent::Type BackendMessageEvent::eventType() {
    static const auto type = static_cast<QEvent::Type>(QEvent::registerEventType());
    return type;
}

BackendBridge::BackendBridge(Handler handler) : m_handler(std::move(handler)) {}

BackendBridge *BackendBridge::install(Handler handler) {
    if (BackendBridge *existing = theBridge.load())
        return existing;
    // Lives for the whole process: backend threads may post to it at any time.
    auto *bridge = new BackendBridge(std::move(handler));
    theBridge.store(bridge);
    return bridge;
}

BackendBridge *BackendBridge::instance() {
    return theBridge.load();
}

bool BackendBridge::post(sshhandler_callback_passover_struct *message, qint64 run) {
    BackendBridge *bridge = theBridge.load();
    if (!bridge)
        return false;
    // A failed allocation returns false like a missing bridge, so the caller still has its record
    // to deal with.
    auto *event = new (std::nothrow) BackendMessageEvent(BackendMessageEvent::MESSAGE_SUBTYPE,
                                                         static_cast<qint64>(reinterpret_cast<quintptr>(message)), run);
    if (!event)
        return false;
    // postEvent is thread-safe and keeps the posting order of events of one priority.
    QCoreApplication::postEvent(bridge, event);
    return true;
}

bool BackendBridge::event(QEvent *event) {
    if (event->type() != BackendMessageEvent::eventType())
        return QObject::event(event);
    auto *message = static_cast<BackendMessageEvent *>(event);
    if (message->subtype() != BackendMessageEvent::MESSAGE_SUBTYPE)
        return QObject::event(event); // not a backend message: normal dispatch
    m_queue.push_back({reinterpret_cast<sshhandler_callback_passover_struct *>(static_cast<quintptr>(message->data1())),
                       message->data2()});
    drain();
    return true;
}

// If the handler for A opens an alert and B arrives meanwhile, the nested call returns at
// m_dispatching and the outer loop takes B once A's handler is done.
void BackendBridge::drain() {
    if (m_dispatching || m_holds > 0)
        return;
    m_dispatching = true;
    while (!m_queue.empty() && m_holds == 0) {
        Queued next = m_queue.front();
        m_queue.pop_front();
        m_handler(next.message, next.run);
    }
    m_dispatching = false;
}

// Queued, so the handler runs from the event loop and not inside the destructor of a Hold; drain()
// tests the count again by then.
void BackendBridge::scheduleDrain() {
    if (!m_queue.empty())
        QMetaObject::invokeMethod(
            this, [this] { drain(); }, Qt::QueuedConnection);
}

BackendBridge::Hold::Hold() {
    if (BackendBridge *bridge = theBridge.load())
        ++bridge->m_holds;
}

// Holds nest: with two alive, only the release that brings the count from 1 to 0 schedules a
// drain.
BackendBridge::Hold::~Hold() {
    if (BackendBridge *bridge = theBridge.load()) {
        if (--bridge->m_holds == 0)
            bridge->scheduleDrain();
    }
}
