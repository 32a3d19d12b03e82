/*
 * Plays both ends of an RFB connection for tests. Small builders assemble server messages as byte
 * strings, and a scripted server sends them from its connection thread while recording the
 * client's bytes in a mutex-guarded state shared with the test. The harness points the backend's
 * process-wide pointers at its own locals, starts one worker thread per client, and polls the
 * command block to copy out each rectangle handed over. Those pointers must be set before the
 * workers start and cleared only after they have been waited for.
 */
#include "tests/common/vnc/rfb_fixture.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <sys/socket.h>

#include "common/rfb/vnc_rfb.h"
#include "common/rfb/vnc_socket_stream.h"
#include "common/runtime/runtime.h"

namespace vnctest {

namespace {

constexpr int PEER_TIMEOUT_MS = 30000;

// High byte first, as RFB sends its integers: 400 (0x0190) becomes 01 90.
void put16(Bytes &out, uint16_t v) {
    out.push_back(static_cast<char>(v >> 8));
    out.push_back(static_cast<char>(v));
}

void put32(Bytes &out, uint32_t v) {
    put16(out, static_cast<uint16_t>(v >> 16));
    put16(out, static_cast<uint16_t>(v));
}

} // namespace

Bytes framebufferUpdate(const std::vector<Bytes> &rectangles) {
    // Type 0 and a padding byte. A brace list keeps the NUL bytes, where a plain string literal
    // would end at the first one.
    Bytes out{'\0', '\0'};
    put16(out, static_cast<uint16_t>(rectangles.size()));
    for (const Bytes &r : rectangles)
        out += r;
    return out;
}

Bytes rectangle(uint16_t x, uint16_t y, uint16_t width, uint16_t height, int32_t encoding, uint8_t fill,
                std::optional<size_t> pixelBytes) {
    Bytes out;
    put16(out, x);
    put16(out, y);
    put16(out, width);
    put16(out, height);
    // A negative encoding goes out as its two's complement: -239 becomes FF FF FF 11.
    put32(out, static_cast<uint32_t>(encoding));
    // A 64 x 48 rectangle gets 12288 bytes. With pixelBytes set, the header still announces width
    // and height, so header and body can disagree on purpose. The size_t keeps large dimensions
    // from overflowing int.
    out.append(pixelBytes.value_or(size_t{width} * height * 4), static_cast<char>(fill));
    return out;
}

Bytes bell() {
    return Bytes(1, '\x02');
}

Bytes serverCutText(const Bytes &text) {
    Bytes out{'\x03', '\0', '\0', '\0'};
    put32(out, static_cast<uint32_t>(text.size()));
    return out + text;
}

// ---- the scripted server

struct ScriptedRfbServer::State {
    // Guards received and done. The condition variable is signalled once, after done is set.
    std::mutex mutex;
    std::condition_variable changed;
    Bytes received;
    bool done = false;
};

namespace {

constexpr uint8_t RFB_SECURITY_NONE = 1;

void serve(int fd, const ServerScript &script, ScriptedRfbServer::State &state);

} // namespace

ScriptedRfbServer::ScriptedRfbServer(ServerScript script) : m_state(std::make_shared<State>()) {
    // The lambda captures this shared pointer and not the server object, so the state lives as
    // long as the connection code that writes to it.
    auto state = m_state;
    m_server = std::make_unique<testsupport::TcpServer>(
        [state, script = std::move(script)](int fd) { serve(fd, script, *state); });
}

ScriptedRfbServer::~ScriptedRfbServer() = default;

uint16_t ScriptedRfbServer::port() const {
    return m_server->port();
}

Bytes ScriptedRfbServer::received() {
    std::unique_lock<std::mutex> lock(m_state->mutex);
    // The predicate also covers a connection that finished before this call. On timeout the bytes
    // recorded up to then are returned, with no sign that they are incomplete.
    m_state->changed.wait_for(lock, std::chrono::milliseconds(PEER_TIMEOUT_MS), [this] { return m_state->done; });
    return m_state->received;
}

Bytes ScriptedRfbServer::receivedSoFar() {
    std::lock_guard<std::mutex> lock(m_state->mutex);
    return m_state->received;
}

namespace {

void serve(int fd, const ServerScript &script, ScriptedRfbServer::State &state) {
    // Records a read only when it is complete. The lock is taken after the blocking read, so
    // receivedSoFar() is not held up while the server waits for the client.
    auto take = [&](size_t n) {
        Bytes part(n, '\0');
        bool complete = testsupport::recvExact(fd, part.data(), n, PEER_TIMEOUT_MS);
        if (complete) {
            std::lock_guard<std::mutex> lock(state.mutex);
            state.received += part;
        }
        return complete;
    };
    // The same, recorded byte by byte, so receivedSoFar() sees what came.
    auto takeAsItComes = [&](size_t n) {
        for (; n > 0; --n)
            if (!take(1))
                return false;
        return true;
    };
    auto give = [&](const Bytes &bytes) { return testsupport::sendAll(fd, bytes.data(), bytes.size()); };
    // The security type the client chose: with none (RFB 3.7) no challenge and no SecurityResult.
    auto chosen = [&] {
        // Relies on being called straight after the one-byte take(1): the last byte received is
        // then the client's choice. Any other read in between would change the answer.
        std::lock_guard<std::mutex> lock(state.mutex);
        return state.received.empty() ? 0 : static_cast<uint8_t>(state.received.back());
    };

    // Built ahead of time so the handshake below can be one chain of && steps. The pixel format is
    // 32 bits per pixel, depth 24, little-endian true colour, with red, green and blue at shifts
    // 16, 8 and 0.
    Bytes init;
    put16(init, script.width);
    put16(init, script.height);
    init += Bytes{32, 24, 0, 1};
    put16(init, 255);
    put16(init, 255);
    put16(init, 255);
    init += Bytes{16, 8, 0, 0, 0, 0};
    // An announced length that differs from the name's real size makes the client expect more or
    // fewer bytes than follow.
    put32(init, script.announcedNameLength.value_or(static_cast<uint32_t>(script.name.size())));
    init += script.name;
    Bytes result;
    put32(result, script.securityResult);

    // Each step stops the script when the client has gone; a short greeting ends it at once.
    give(script.version) && script.version.size() == 12 && take(12) && !script.silentAfterGreeting &&
        give(Bytes(1, static_cast<char>(script.securityTypes.size())) + script.securityTypes) && take(1) &&
        (chosen() == RFB_SECURITY_NONE ||
         (give(Bytes(script.challenge.begin(), script.challenge.end())) && take(16) && give(result))) &&
        take(1) && give(init) && take(20 + 10) && give(script.afterHandshake) &&
        (script.awaitAfterScript == 0 || takeAsItComes(script.awaitAfterScript)) && !script.flood.empty() && [&] {
            // Ends when a send fails, which is how the client's leaving is noticed. The check for
            // an empty flood before it keeps this from spinning on sends of nothing.
            while (give(script.flood))
                ;
            return true;
        }();

    // Closes only the sending side: the client sees the end of the stream, while its remaining
    // bytes can still be read below. A silent server skips this, so the client faces an open
    // connection with no data.
    if (!script.silentAfterGreeting)
        shutdown(fd, SHUT_WR);
    // Read before done is set, so received() also returns what the client sent after the script
    // ended.
    Bytes rest = testsupport::recvUntilClose(fd, PEER_TIMEOUT_MS);
    std::lock_guard<std::mutex> lock(state.mutex);
    state.received += rest;
    state.done = true;
    state.changed.notify_all();
}

} // namespace

std::ostream &operator<<(std::ostream &out, const HandedRect &rect) {
    return out << rect.width << "x" << rect.height << "+" << rect.x << "+" << rect.y << " encoding " << rect.encoding
               << " (" << rect.pixels.size() << " pixel bytes)";
}

// Decimal lengths padded with zeros: 8 digits for the number of pairs, 3 before a key, 12 before a
// value. The single pair name=fixture gives 00000001, 004name, 000000000007fixture, joined without
// separators.
std::string serviceEntry(const std::vector<std::pair<std::string, std::string>> &parameters) {
    char field[16];
    snprintf(field, sizeof field, "%08zu", parameters.size());
    std::string out = field;
    for (const auto &[key, value] : parameters) {
        snprintf(field, sizeof field, "%03zu", key.size());
        out += field + key;
        snprintf(field, sizeof field, "%012zu", value.size());
        out += field + value;
    }
    return out;
}

// Marks pixels in a bitmap, so overlaps are harmless and parts outside the framebuffer are
// clipped. The 32-bit sums keep x + width from wrapping at 65536. A framebuffer without pixels
// counts as covered.
bool coversFramebuffer(const std::vector<HandedRect> &rects, uint16_t width, uint16_t height) {
    std::vector<bool> covered(size_t{width} * height, false);
    for (const HandedRect &r : rects)
        for (uint32_t y = r.y; y < uint32_t{r.y} + r.height && y < height; ++y)
            for (uint32_t x = r.x; x < uint32_t{r.x} + r.width && x < width; ++x)
                covered[y * width + x] = true;
    return std::find(covered.begin(), covered.end(), false) == covered.end();
}

// ---- the client harness

namespace {

// Held by unique_ptr because the thread and tunnel.service keep addresses inside it, which must
// not move when the vector grows. The stream is declared after the socket it uses, so it is
// destroyed first.
struct Worker {
    sshhandler_service service;
    sshhandler_tunnel tunnel;
    testsupport::Fd socket;
    std::unique_ptr<VncSocketStream> stream;
};

// The thread's return value carries nothing; the harness reads the result from the tunnel once the
// thread has ended.
void *runWorker(void *argument) {
    auto *worker = static_cast<Worker *>(argument);
    if (sshhandler_vnc_alloc(&worker->tunnel) == 0)
        sshhandler_vnc_run(&worker->tunnel, *worker->stream);
    return nullptr;
}

std::mutex messagesMutex;
// Null outside a run, in which case message types are dropped. The mutex covers both the pointer
// and the vector, since several workers may report at once.
std::vector<uint32_t> *messagesSink = nullptr;

int recordMessage(sshhandler_callback_passover_struct *message) {
    {
        std::lock_guard<std::mutex> lock(messagesMutex);
        if (messagesSink)
            messagesSink->push_back(message->type);
    }
    sshhandler_callback_passover_free(message);
    return 0;
}

void discardLine(const char *) {}

// Copies the pixels, at 4 bytes each, so the result stays valid after the command block is
// released. A rectangle without data gets empty pixels.
HandedRect copyRect(const sshhandler_vnc_rect &rect) {
    HandedRect out{rect.x, rect.y, rect.width, rect.height, rect.encoding, {}};
    if (rect.data)
        out.pixels.assign(reinterpret_cast<const char *>(rect.data), size_t{rect.width} * rect.height * 4);
    return out;
}

} // namespace

std::vector<ClientOutcome> runRfbClients(const std::vector<ClientSpec> &clients, std::vector<uint32_t> &messages) {
    // The backend's process-wide pieces, as a running backend would have them. Each test runs in
    // a process of its own, so nothing else uses them meanwhile.
    sshhandler_command_struct block;
    sshhandler_start_data_struct start;
    start.loglevel = 5; // every log line's format runs
    start.log_function = discardLine;
    start.callback = recordMessage;
    {
        std::lock_guard<std::mutex> lock(messagesMutex);
        messagesSink = &messages;
    }
    sshhandler_command = &block;
    sshhandler_start_data.store(&start);

    std::vector<std::unique_ptr<Worker>> workers;
    for (const ClientSpec &spec : clients) {
        auto worker = std::make_unique<Worker>();
        std::vector<std::pair<std::string, std::string>> parameters{{"name", "fixture"}, {"type", "vnc"}};
        // No password leaves the key out altogether, while an empty one is written as a value of
        // length 0.
        if (spec.vncPass)
            parameters.emplace_back("vnc_pass", *spec.vncPass);
        worker->service.name = strdup("fixture");
        worker->service.entry = strdup(serviceEntry(parameters).c_str());
        worker->tunnel.service = &worker->service;
        worker->socket = testsupport::connectLoopback(spec.port);
        worker->stream = std::make_unique<VncSocketStream>(worker->socket.get());
        workers.push_back(std::move(worker));
    }
    for (auto &worker : workers)
        sshhandler_create_thread(&worker->tunnel.worker_thread, runWorker, worker.get());

    // Clients, workers and outcomes share one index, which is how a rectangle finds its outcome
    // below.
    std::vector<ClientOutcome> outcomes(workers.size());
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(PEER_TIMEOUT_MS);
    auto running = [&] {
        for (auto &worker : workers)
            if (sshhandler_thread_running(&worker->tunnel.worker_thread))
                return true;
        return false;
    };
    // The consumer: take each rectangle, then release the block.
    while (running() && std::chrono::steady_clock::now() < deadline) {
        // The acquire load comes first, so command and data are not read ahead of the state that
        // announces them.
        if (block.state.load(std::memory_order_acquire) == SSHHANDLER_CMDSTATE_WAITING &&
            block.command.load() == SSHHANDLER_CMD_VNC_RECT) {
            auto *tunnel = static_cast<sshhandler_tunnel *>(block.data.load());
            for (size_t i = 0; i < workers.size(); ++i) {
                if (&workers[i]->tunnel != tunnel)
                    continue;
                outcomes[i].rects.push_back(copyRect(*tunnel->vnc_rect));
                // Does not wait for the thread here, because the command block is still held; it
                // is released just below and the wait follows the loop.
                if (clients[i].enough && clients[i].enough(outcomes[i]))
                    sshhandler_end_thread(&tunnel->worker_thread);
            }
            sshhandler_command_reset();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Also stops workers still running when the deadline passed. The tunnels are read and released
    // only after this.
    for (auto &worker : workers)
        sshhandler_end_thread_wait(&worker->tunnel.worker_thread, PEER_TIMEOUT_MS);

    for (size_t i = 0; i < workers.size(); ++i) {
        sshhandler_tunnel &tunnel = workers[i]->tunnel;
        ClientOutcome &outcome = outcomes[i];
        outcome.code = tunnel.last_error_code;
        outcome.text = tunnel.last_error_text ? tunnel.last_error_text : "";
        if (tunnel.vnc_server_init) {
            outcome.width = tunnel.vnc_server_init->width;
            outcome.height = tunnel.vnc_server_init->height;
            // Copied by length, so NUL bytes in the name survive, and before the tunnel is
            // released.
            if (tunnel.vnc_server_init->name)
                outcome.name.assign(reinterpret_cast<const char *>(tunnel.vnc_server_init->name),
                                    tunnel.vnc_server_init->name_length);
        }
        sshhandler_vnc_release(&tunnel);
        free(tunnel.last_error_text);
        free(workers[i]->service.name);
        free(workers[i]->service.entry);
    }
    workers.clear(); // closes the client sockets, so the servers finish

    // Both pointers refer to locals of this function and would dangle after the return.
    sshhandler_start_data.store(nullptr);
    sshhandler_command = nullptr;
    std::lock_guard<std::mutex> lock(messagesMutex);
    messagesSink = nullptr;
    return outcomes;
}

ClientOutcome runRfbClient(const ClientSpec &client, std::vector<uint32_t> &messages) {
    return runRfbClients({client}, messages).front();
}

} // namespace vnctest
