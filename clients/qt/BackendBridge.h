#pragma once
// Carries backend messages from backend threads to the main thread, in posting order, and hands
// them to the dispatcher one at a time. A modal alert's nested event loop delivers further
// messages while one is being handled; they wait in a queue instead of re-entering.
#include "common/sshhandler.h"

#include <QEvent>
#include <QObject>

#include <deque>
#include <functional>

// The application-defined event of a backend message: subtype 1, data1 the record's address,
// data2 the run it came from (the start data's address, 0 when unknown).
class BackendMessageEvent : public QEvent {
public:
    static constexpr int MESSAGE_SUBTYPE = 1;
    static QEvent::Type eventType();
    BackendMessageEvent(int subtype, qint64 data1, qint64 data2)
        : QEvent(eventType()), m_subtype(subtype), m_data1(data1), m_data2(data2) {}
    int subtype() const { return m_subtype; }
    qint64 data1() const { return m_data1; }
    qint64 data2() const { return m_data2; }

private:
    int m_subtype;
    qint64 m_data1;
    qint64 m_data2;
};

class BackendBridge : public QObject {
    Q_OBJECT
public:
    // Called on the main thread with each record (which it then owns) and its run.
    using Handler = std::function<void(sshhandler_callback_passover_struct *message, qint64 run)>;

    // Makes the one bridge on the calling (main) thread; later calls return the same one.
    static BackendBridge *install(Handler handler);
    static BackendBridge *instance();

    // Any thread: posts the record to the main thread. False when there is no bridge; the
    // record then stays the caller's.
    static bool post(sshhandler_callback_passover_struct *message, qint64 run);

    // While one lives (main thread), messages only queue: for nested event loops that are not
    // the dispatcher's own, such as waiting for the credential store.
    class Hold {
    public:
        Hold();
        ~Hold();
        Hold(const Hold &) = delete;
        Hold &operator=(const Hold &) = delete;
    };

protected:
    bool event(QEvent *event) override;

private:
    explicit BackendBridge(Handler handler);
    void drain();
    void scheduleDrain();

    struct Queued {
        sshhandler_callback_passover_struct *message;
        qint64 run;
    };
    Handler m_handler;
    std::deque<Queued> m_queue;
    bool m_dispatching = false;
    int m_holds = 0;
};
