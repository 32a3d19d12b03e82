// The client's VNC view at full speed, for bench/vnc: an in-process backend logs in to the
// gateway that RESCONF names, opens the view of the service NAME (a separate one through its VNC
// worker, a relayed one through the view's own RFB client over its local port; on whatever
// platform Qt runs) and counts, for SECONDS after the first rectangle, the rectangles
// that reach the view and how long each hand-over kept its worker waiting (from message 805 on
// the worker's thread until the view has released the rectangle). With --keys N it types N keys,
// one every 200 ms, and measures each until the server's echo reaches the view. Prints one JSON
// line and exits.
//   bench_vnc_view RESCONF NAME SECONDS RESPONSE [--keys N]
#include "clients/core/config/resconf.h"
#include "clients/core/config/start_data.h"
#include "clients/core/layout/vnc_view_geometry.h"
#include "clients/core/session/vnc_handover.h"
#include "clients/qt/VncView.h"
#include "common/sshhandler.h"

#include <QApplication>
#include <QEvent>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

std::atomic<int64_t> lastPostNs{0}; // when the worker sent its 805 (one rectangle is handed over at a time)
std::string serviceName;
std::string response;
int keysToSend = 0;
double seconds = 10;

struct Run {
    std::vector<double> waitUs; // per rectangle
    std::vector<double> echoMs; // per key
    long rects = 0;
    Clock::time_point first;
    bool started = false;
    uint32_t tid = 0;
    bool haveTid = false;
    Clock::time_point keySent;
    bool keyWaiting = false;
    int keysSent = 0;
    double cpuAtStart = 0;
} run;

int64_t nowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

double cpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

double percentile(std::vector<double> values, double fraction) {
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, static_cast<size_t>(values.size() * fraction))];
}

[[noreturn]] void finish(const char *error = nullptr) {
    const double elapsed = std::chrono::duration<double>(Clock::now() - run.first).count();
    if (error)
        printf("{\"error\":\"%s\"}\n", error);
    else
        printf("{\"rects\":%ld,\"seconds\":%.3f,\"cpu_s\":%.3f,\"wait_us_p50\":%.1f,\"wait_us_p99\":%.1f,"
               "\"wait_us_max\":%.1f,\"keys\":%zu,\"echo_ms_p50\":%.2f,\"echo_ms_p99\":%.2f}\n",
               run.rects, elapsed, cpuSeconds() - run.cpuAtStart, percentile(run.waitUs, 0.5),
               percentile(run.waitUs, 0.99), percentile(run.waitUs, 1.0), run.echoMs.size(),
               percentile(run.echoMs, 0.5), percentile(run.echoMs, 0.99));
    fflush(stdout);
    _exit(error ? 1 : 0); // backend threads still run
}

void sendKey() {
    if (!run.haveTid || run.keyWaiting)
        return;
    run.keySent = Clock::now();
    run.keyWaiting = true;
    ++run.keysSent;
    sshhandler_vnc_key(run.tid, 'a', 1);
    sshhandler_vnc_key(run.tid, 'a', 0);
}

void handle(sshhandler_callback_passover_struct *message) {
    switch (message->type) {
    case SSHHANDLER_MSG_AUTH_CHALLENGE: {
        sshhandler_command_struct *block = sshhandler_command;
        free(block->data.exchange(nullptr));
        sshhandler_command_set(SSHHANDLER_CMDSTATE_POSTED, SSHHANDLER_CMD_AUTH_RESPONSE, strdup(response.c_str()));
        break;
    }
    case SSHHANDLER_MSG_SERVICELIST:
        for (auto *s = sshhandler_service_next(nullptr); s; s = sshhandler_service_next(s))
            if (s->name && serviceName == s->name) {
                // A relayed service is served by the view's own RFB client over its local port.
                if (vncPreauthenticated(s))
                    VncView::openFor(s);
                else
                    VncView::openRelayed(s);
            }
        break;
    case SSHHANDLER_MSG_VNC_RECT: {
        const int64_t posted = lastPostNs.load();
        if (const sshhandler_tunnel *tunnel = vnc_handed_over_tunnel()) {
            run.tid = tunnel->tid;
            run.haveTid = true;
        }
        VncView::takeHandedOverRect();
        const int64_t released = nowNs();
        if (!run.started) {
            run.started = true;
            run.first = Clock::now();
            run.cpuAtStart = cpuSeconds();
            QTimer::singleShot(static_cast<int>(seconds * 1000), [] { finish(); });
            if (keysToSend > 0) {
                auto *keys = new QTimer(qApp);
                QObject::connect(keys, &QTimer::timeout, [] {
                    if (run.keysSent < keysToSend)
                        sendKey();
                });
                keys->start(200);
            }
            break;
        }
        ++run.rects;
        run.waitUs.push_back((released - posted) / 1e3);
        if (run.keyWaiting) {
            run.keyWaiting = false;
            run.echoMs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - run.keySent).count());
        }
        break;
    }
    case SSHHANDLER_MSG_VNC_ENDED:
        finish(message->text ? message->text : "the desktop ended");
    default:
        if (message->type < 700 && message->type != SSHHANDLER_MSG_CONNECT_STEP &&
            message->type != SSHHANDLER_MSG_VNC_READY) {
            fprintf(stderr, "bench_vnc_view: message %u %s\n", message->type, message->text ? message->text : "");
            finish("the session failed");
        }
        break;
    }
    sshhandler_callback_passover_free(message);
}

// Carries a message to the main thread as the application's bridge does: one posted event each,
// in posting order.
class MessageEvent : public QEvent {
public:
    explicit MessageEvent(sshhandler_callback_passover_struct *message) : QEvent(QEvent::User), m_message(message) {}
    sshhandler_callback_passover_struct *m_message;
};

class Receiver : public QObject {
public:
    bool event(QEvent *event) override {
        if (event->type() != QEvent::User)
            return QObject::event(event);
        handle(static_cast<MessageEvent *>(event)->m_message);
        return true;
    }
};
Receiver *receiver = nullptr;

int callback(sshhandler_callback_passover_struct *message) {
    if (message->type == SSHHANDLER_MSG_VNC_RECT)
        lastPostNs.store(nowNs());
    QCoreApplication::postEvent(receiver, new MessageEvent(message));
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    if (argc < 5) {
        fprintf(stderr, "usage: bench_vnc_view RESCONF NAME SECONDS RESPONSE [--keys N]\n");
        return 2;
    }
    QApplication app(argc, argv);
    receiver = new Receiver;
    serviceName = argv[2];
    seconds = atof(argv[3]);
    response = argv[4];
    if (argc >= 7 && std::string(argv[5]) == "--keys")
        keysToSend = atoi(argv[6]);
    sshhandler_library_init();
    if (!resconf_load(nullptr, 0, argv[1])) {
        fprintf(stderr, "bench_vnc_view: cannot read %s\n", argv[1]);
        return 1;
    }
    sshhandler_start_data_struct *start = create_start_data();
    start->callback = callback;
    if (sshhandler_create(start) != 0)
        return 1;
    return app.exec();
}
