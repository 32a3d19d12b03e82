/*
 * Runs a gateway and pelmora-cli as child processes and lets a test steer the CLI through its
 * standard input and the JSON lines it prints. The usual order is startGateway(), writeResconf(),
 * startCli(), login(), because each step uses what the one before left behind: the port and hash,
 * then the configuration file, then the running process. CLI lines are read through next(), which
 * keeps them in m_seen for later checks. The free functions send seeded data to a tunnel's local
 * port and compare the echo with what was sent. TearDown() stops the processes before it drops the
 * echo services.
 */
#include "tests/e2e/backend/world.h"

#include "clients/core/config/resconf.h"
#include "tests/support/paths.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <poll.h>
#include <random>
#include <sstream>
#include <sys/socket.h>
#include <thread>

namespace e2e {

// Builds one entry of the gateway's service list. The extras are written last, so one named like a
// default, such as remote_ip, replaces it.
Json service(const std::string &name, uint16_t remotePort, std::map<std::string, std::string> extra) {
    Json s = Json::object();
    s["name"] = name;
    s["type"] = extra.count("type") ? extra["type"] : "http";
    s["remote_ip"] = "127.0.0.1";
    s["remote_port"] = std::to_string(remotePort);
    // Already used above; the map is the function's own copy, so erasing does not touch the
    // caller's.
    extra.erase("type");
    for (const auto &[key, value] : extra)
        s[key] = value;
    return s;
}

// Gives a port that was just free, for tests that need a connection to be refused. Nothing
// reserves it after the return.
uint16_t closedPort() {
    uint16_t port = 0;
    testsupport::Fd fd = testsupport::listenLoopback(port);
    return port; // closed when fd goes
}

// Each step depends on the hash so far, so swapped bytes change the result as well as altered
// ones. The arithmetic wraps modulo 2^64, and reading bytes as unsigned keeps values above 127
// from being sign-extended.
uint64_t checksum(const std::string &bytes) {
    uint64_t hash = 1469598103934665603ULL;
    for (unsigned char c : bytes) {
        hash ^= c;
        hash *= 1099511628211ULL;
    }
    return hash;
}

// The same seed gives the same bytes on every run. Each 64-bit draw fills eight bytes, lowest
// first, and the inner bound cuts the last one short: 10 bytes take two draws, with two bytes from
// the second.
std::string randomBytes(size_t count, uint64_t seed) {
    std::mt19937_64 generator(seed);
    std::string bytes(count, '\0');
    for (size_t i = 0; i < count; i += 8) {
        uint64_t v = generator();
        for (size_t j = 0; j < 8 && i + j < count; ++j)
            bytes[i + j] = static_cast<char>(v >> (8 * j));
    }
    return bytes;
}

// Sends and receives at the same time. If it sent everything first, a large count would fill the
// buffers on the way, and the echo could not drain while nobody reads.
bool echoRoundTrip(uint16_t port, size_t count, uint64_t seed) {
    testsupport::Fd fd = testsupport::connectLoopback(port);
    if (!fd)
        return false;
    const std::string sent = randomBytes(count, seed);
    std::string received(count, '\0');
    bool sendOk = false;
    std::thread sender([&] { sendOk = testsupport::sendAll(fd.get(), sent.data(), sent.size()); });
    bool recvOk = testsupport::recvExact(fd.get(), received.data(), received.size(), 180000);
    if (!recvOk)
        shutdown(fd.get(), SHUT_RDWR); // lets a blocked sender return
    sender.join();
    // sendOk belongs to the sender thread until the join above, so it may be read only from here
    // on.
    return sendOk && recvOk && checksum(received) == checksum(sent) && received == sent;
}

namespace {

// The stream's bytes are a function of seed and offset, so both ends make them as they go.
uint64_t mix(uint64_t x) {
    // Without this addition an input of 0 would come out as 0, since the shifts and
    // multiplications below leave 0 unchanged.
    x += 0x9e3779b97f4a7c15ull;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
    return x ^ (x >> 31);
}

// Fills out with the stream's bytes from offset on. Each byte depends only on its absolute
// position, so sender and reader may cut the stream into different pieces and still agree.
void streamBytes(uint64_t seed, uint64_t offset, char *out, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        const uint64_t at = offset + i;
        // Byte 13 is in word 13 / 8 = 1 at index 13 % 8 = 5, so the word is shifted right by 40
        // bits. The multiplier puts neighbouring seeds far apart in the word sequence, so data
        // that strays into another stream shows up as wrong bytes.
        out[i] = static_cast<char>(mix(seed * 0x100000001b3ull + at / 8) >> (8 * (at % 8)));
    }
}

// A stream that moves nothing for this long has stalled.
constexpr int kStallMs = 30000;
// Opening a hundred channels one after the other on a loaded machine.
constexpr int kOpenMs = 180000;

} // namespace

std::ostream &operator<<(std::ostream &out, const EchoResult &r) {
    // Indexed by the enum's value, so the order must follow the declaration of StreamEnd.
    const char *ends[] = {"complete", "stalled", "end of file", "reset", "error"};
    out << ends[static_cast<int>(r.end)] << ", sent " << r.sent << ", received " << r.received;
    // UINT64_MAX stands for "no wrong byte found".
    if (r.firstWrong != UINT64_MAX)
        out << ", first wrong byte at " << r.firstWrong;
    return out;
}

// Sends count bytes from a second thread while this one checks the echo against the same generated
// stream. With readAfterSending it first leaves the echo unread, so that data piles up on the way.
// With allOpen it holds the bulk data back until every participant has tried to open its tunnel.
EchoResult echoStream(uint16_t port, uint64_t count, uint64_t seed, bool readAfterSending, std::latch *allOpen) {
    EchoResult result;
    testsupport::Fd fd = testsupport::connectLoopback(port);
    // A connected local socket does not yet prove that the tunnel works, so one byte has to make
    // the whole round trip first.
    if (allOpen) {
        char first = 0;
        char back = 0;
        streamBytes(seed, 0, &first, 1);
        const bool open = fd && testsupport::sendAll(fd.get(), &first, 1) &&
                          testsupport::recvExact(fd.get(), &back, 1, kOpenMs) && back == first;
        // Arrives even when opening failed; otherwise the other streams would wait at the latch
        // forever.
        allOpen->arrive_and_wait();
        if (!open)
            return result;
        // Byte 0 has gone both ways already, so sending and checking go on at offset 1.
        result.sent = result.received = 1;
    }
    if (!fd)
        return result;
    // With a small receive buffer the unread echo backs up into the tunnel sooner instead of
    // resting in this socket.
    if (readAfterSending) {
        int small = 16 * 1024;
        setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    }
    int sendError = 0;
    std::atomic<bool> sent{false};
    std::thread sender([&] {
        // Sets the flag on both ways out of the thread, after the last chunk and after a failed
        // send, so the waiting loop below does not sit out its full time for a sender that has
        // gone.
        struct Done {
            std::atomic<bool> &flag;
            ~Done() { flag = true; }
        } done{sent};
        char chunk[64 * 1024];
        while (result.sent < count) {
            // The last piece may be shorter: 100000 bytes go out as 65536 and then 34464.
            const size_t n = static_cast<size_t>(std::min<uint64_t>(sizeof chunk, count - result.sent));
            streamBytes(seed, result.sent, chunk, n);
            if (!testsupport::sendAll(fd.get(), chunk, n)) {
                sendError = errno;
                return;
            }
            // Counts whole chunks only, so after a failed send the figure may be lower than what
            // the socket took.
            result.sent += n;
        }
    });
    char got[64 * 1024];
    char want[sizeof got];
    // The time limit matters when the stream is larger than all buffers together: the sender then
    // blocks until somebody reads, and waiting for it alone would never end.
    for (auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kStallMs);
         readAfterSending && !sent && std::chrono::steady_clock::now() < until;)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    for (;;) {
        // Tested before polling, so a stream with nothing left to receive, such as a count of 0,
        // completes without waiting.
        if (result.received == count) {
            result.end = StreamEnd::complete;
            break;
        }
        pollfd entry{fd.get(), POLLIN, 0};
        // The timeout starts anew each round, so it limits silence and not the length of the whole
        // transfer.
        const int ready = poll(&entry, 1, kStallMs);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready == 0) {
            result.end = StreamEnd::stalled;
            break;
        }
        const ssize_t n = recv(fd.get(), got, sizeof got, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            result.end = n == 0 ? StreamEnd::eof : errno == ECONNRESET ? StreamEnd::reset : StreamEnd::error;
            break;
        }
        // n is at most the size of got, and want is equally large, so the expected bytes always
        // fit.
        streamBytes(seed, result.received, want, static_cast<size_t>(n));
        // Only the first difference is recorded, but reading goes on, so the result still shows
        // how far the stream got.
        if (result.firstWrong == UINT64_MAX)
            for (ssize_t i = 0; i < n; ++i)
                if (got[i] != want[i]) {
                    // With 65536 bytes received before and the mismatch at index 3 of this piece,
                    // the recorded position is 65539.
                    result.firstWrong = result.received + static_cast<uint64_t>(i);
                    break;
                }
        result.received += static_cast<uint64_t>(n);
        // More came back than was sent. Bytes past the end could still match the generated stream,
        // so the comparison alone would not notice.
        if (result.received > count) {
            result.end = StreamEnd::error;
            break;
        }
    }
    shutdown(fd.get(), SHUT_RDWR); // lets a blocked sender return
    // The sender writes result.sent and sendError without a lock; both may be read only after this
    // join.
    sender.join();
    // A reset is reported once, to whichever call comes first; one after an end of file says EPIPE.
    if (result.end == StreamEnd::eof && sendError == ECONNRESET)
        result.end = StreamEnd::reset;
    return result;
}

// Runs count echo streams in parallel, each with its own seed, and describes those that were not
// intact. An empty string means all were.
std::string echoAtOnce(uint16_t port, int count, uint64_t bytes) {
    // Sized before the threads start, so each writes its own element and nothing is moved under
    // them.
    std::vector<EchoResult> results(static_cast<size_t>(count));
    std::vector<std::thread> clients;
    // Every client arrives exactly once, so the latch must be made for exactly as many as are
    // started.
    std::latch allOpen(count);
    for (int i = 0; i < count; ++i)
        clients.emplace_back(
            [&, i] { results[static_cast<size_t>(i)] = echoStream(port, bytes, 1000 + i, false, &allOpen); });
    for (auto &client : clients)
        client.join();
    std::ostringstream bad;
    for (int i = 0; i < count; ++i)
        if (!results[static_cast<size_t>(i)].intact())
            bad << "stream " << i << ": " << results[static_cast<size_t>(i)] << "\n";
    return bad.str();
}

// Tells how a connection that should carry no data ends. A timeout and a failed poll both count as
// none, as does a receive error other than a reset; a byte that does arrive is consumed.
SilentEnd silentEnd(int fd, int timeoutMs) {
    pollfd entry{fd, POLLIN, 0};
    if (poll(&entry, 1, timeoutMs) <= 0)
        return SilentEnd::none;
    char byte;
    ssize_t got = recv(fd, &byte, 1, 0);
    if (got > 0)
        return SilentEnd::data;
    if (got == 0)
        return SilentEnd::eof;
    return errno == ECONNRESET ? SilentEnd::reset : SilentEnd::none;
}

std::ostream &operator<<(std::ostream &out, SilentEnd end) {
    // Same rule as for StreamEnd: the order must follow the declaration of SilentEnd.
    const char *names[] = {"nothing", "end of file", "reset", "data"};
    return out << names[static_cast<int>(end)];
}

// A fatal failure here skips the test body, but googletest still calls TearDown(), which therefore
// copes with processes that never started.
void World::SetUp() {
    for (const char *program : {"gateway-sim", "pelmora-cli"})
        ASSERT_FALSE(testsupport::builtProgram(program).empty()) << program;
    m_dir = testsupport::makeTempDir("e2e_backend");
    ASSERT_FALSE(m_dir.empty());
}

void World::TearDown() {
    if (HasFailure()) {
        std::ifstream log(m_dir + "/cli.log");
        std::stringstream text;
        text << log.rdbuf();
        std::string all = text.str();
        if (all.size() > 6000)
            all = all.substr(all.size() - 6000);
        std::cerr << "---- pelmora-cli log (tail) in " << m_dir << "\n" << all << "\n----\n";
        std::string line;
        // Prints what the gateway has said and nobody read, until it is silent for 200 ms; objects
        // with a "line" key are left out.
        while (m_gateway.running() && m_gateway.readLine(line, 200ms))
            if (line.find("\"line\"") == std::string::npos)
                std::cerr << "gateway: " << line << "\n";
    }
    // Peers first, so the echo services see their connections end before they are joined.
    if (m_cli.running()) {
        m_cli.signal(SIGKILL);
        m_cli.wait(10s);
    }
    if (m_gateway.running()) {
        // The gateway gets ten seconds to end by itself and is killed only when the wait reports
        // failure.
        m_gateway.signal(SIGTERM);
        if (m_gateway.wait(10s) < 0)
            m_gateway.signal(SIGKILL);
    }
    m_services.clear();
    // A failing test keeps its folder (resconf, script, log) for a look.
    if (!HasFailure() && !m_dir.empty()) {
        // With an error code remove_all does not throw, so a folder that cannot be removed does
        // not fail a passed test.
        std::error_code ignored;
        std::filesystem::remove_all(m_dir, ignored);
    }
}

// m_services owns the server until TearDown(), so the port stays served for the whole test.
uint16_t World::startEcho() {
    m_services.push_back(std::make_unique<testsupport::TcpServer>(testsupport::TcpServer::echo));
    return m_services.back()->port();
}

// Port 0 leaves the choice of a free port to the gateway, which reports it in its first output
// line. A fatal assertion leaves only this function, not the calling test.
void World::startGateway(const Json &services, const std::vector<std::string> &options) {
    const std::string path = m_dir + "/services.json";
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the gateway reads it.
    std::ofstream(path) << services.dump();
    std::vector<std::string> argv{testsupport::builtProgram("gateway-sim"), "serve", "--services", path, "--port", "0"};
    argv.insert(argv.end(), options.begin(), options.end());
    ASSERT_TRUE(m_gateway.start(argv));
    std::string line;
    ASSERT_TRUE(m_gateway.readLine(line, kStep)) << "gateway-sim did not start";
    Json listening = Json::parse(line);
    ASSERT_EQ(listening["event"], "listening") << line;
    m_gatewayPort = listening["port"].get<uint16_t>();
    m_md5 = listening["md5"].get<std::string>();
    m_sha256 = listening["sha256"].get<std::string>();
}

// Counterpart of startGateway() for the Python gateway. It sets the port and the MD5 hash but
// leaves m_sha256 as it was.
void World::startStrictGateway(const Json &services, const std::vector<std::string> &options) {
    const std::string path = m_dir + "/services.json";
    std::ofstream(path) << services.dump();
    // Debian's python3-asyncssh lives under the system's interpreter.
    std::vector<std::string> argv{"/usr/bin/python3", "-W",
                                  "ignore",           testsupport::sourcePath("tests/e2e/backend/strict_gateway.py"),
                                  "--services",       path};
    argv.insert(argv.end(), options.begin(), options.end());
    ASSERT_TRUE(m_gateway.start(argv, {}, m_dir + "/strict_gateway.log"));
    std::string line;
    ASSERT_TRUE(m_gateway.readLine(line, kStep)) << "strict_gateway.py did not start";
    // Parses without exceptions, so a first line that is not JSON fails the assertion below and is
    // shown.
    Json listening = Json::parse(line, nullptr, false);
    ASSERT_FALSE(listening.is_discarded()) << line;
    ASSERT_EQ(listening["event"], "listening") << line;
    m_gatewayPort = listening["port"].get<uint16_t>();
    m_md5 = listening["md5"].get<std::string>();
}

std::string World::writeScript(const std::vector<std::string> &steps) {
    const std::string path = m_dir + "/script";
    std::ofstream out(path);
    for (const auto &step : steps)
        out << step << "\n";
    return path;
}

// Writes the CLI's configuration from defaults that fit the running gateway, changed by the
// overrides. An empty override removes the field: {"hash", ""} writes no hash at all.
void World::writeResconf(const std::map<std::string, std::string> &overrides) {
    std::map<std::string, std::string> values{{"host", "127.0.0.1"}, {"port", std::to_string(m_gatewayPort)},
                                              {"user", "alice"},     {"auth", "kormila"},
                                              {"hash", m_md5},       {"loglevel", "3"}};
    for (const auto &[name, value] : overrides)
        values[name] = value;
    std::vector<resconf_entry> entries;
    for (const auto &[name, value] : values) {
        if (value.empty())
            continue;
        // A misspelled name fails the test here instead of being silently left out of the file.
        const resconf_field *field = resconf_find_field(name);
        ASSERT_NE(field, nullptr) << name;
        if (field->kind == resconf_field_kind::flag)
            entries.push_back({name, RESCONF_TYPE_FLAG, std::string(1, value == "1" ? '\1' : '\0')});
        else
            entries.push_back({name, RESCONF_TYPE_TEXT, value});
    }
    std::vector<unsigned char> image;
    std::string error;
    ASSERT_EQ(resconf_serialize_entries(entries, image, &error), 0) << error;
    ASSERT_EQ(resconf_write_file(m_dir + "/resconf", image, &error), 0) << error;
}

void World::startCli(const std::map<std::string, std::string> &env) {
    ASSERT_TRUE(
        m_cli.start({testsupport::builtProgram("pelmora-cli"), "--log", m_dir + "/cli.log", m_dir + "/resconf"}, env));
}

// Reads one line of CLI output. Callers that look for a certain message may skip an object, but it
// stays in m_seen for sawMsg() and for failure messages.
std::optional<Json> World::next(std::chrono::milliseconds timeout) {
    std::string line;
    if (!m_cli.readLine(line, timeout))
        return std::nullopt;
    Json object = Json::parse(line, nullptr, false);
    EXPECT_FALSE(object.is_discarded()) << "not JSON: " << line;
    m_seen.push_back(object);
    return object;
}

// Objects that do not match are consumed, so waits must follow the order in which the CLI prints;
// a message already passed over can only be found with sawMsg(). On failure the test is marked
// failed but goes on with a null value.
Json World::waitFor(const char *key, const Json &value, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        // Only the time left is passed on, so a stream of other messages cannot stretch the wait
        // beyond one timeout.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        auto object = next(left);
        if (!object)
            break;
        if (object->contains(key) && (*object)[key] == value)
            return *object;
    }
    ADD_FAILURE() << "no " << key << " " << value.dump() << "; seen: " << Json(m_seen).dump();
    return Json();
}

Json World::waitMsg(uint32_t type, std::chrono::milliseconds timeout) {
    return waitFor("msg", type, timeout);
}

Json World::waitEvent(const std::string &event, std::chrono::milliseconds timeout) {
    return waitFor("event", event, timeout);
}

// Looks back over lines already read and reads no new ones.
bool World::sawMsg(uint32_t type) const {
    for (const auto &object : m_seen)
        if (object.contains("msg") && object["msg"] == type)
            return true;
    return false;
}

void World::send(const std::string &line) {
    ASSERT_TRUE(m_cli.writeStdin(line + "\n"));
}

// Asks a second, short-lived gateway-sim process for the answer to a flicker code.
std::string World::token(const std::string &code) {
    testsupport::ChildProcess tool;
    EXPECT_TRUE(tool.start({testsupport::builtProgram("gateway-sim"), "token", code}));
    std::string line;
    EXPECT_TRUE(tool.readLine(line, kStep));
    tool.wait(kStep);
    return line;
}

// Answers the challenge in message 257 with a token and returns message 502, whose "services" list
// gives tests their local ports.
Json World::login() {
    Json challenge = waitMsg(257);
    if (!challenge.contains("flicker") || !challenge["flicker"].is_string()) {
        ADD_FAILURE() << "no flicker code: " << challenge.dump();
        return Json();
    }
    send(token(challenge["flicker"].get<std::string>()));
    return waitMsg(502);
}

uint16_t World::open(const std::string &name) {
    send("open " + name);
    Json opened = waitEvent("opened");
    EXPECT_EQ(opened.value("service", ""), name);
    // The type of the default decides the type returned, hence the cast; 0 means the event named
    // no port.
    return opened.value("port", static_cast<uint16_t>(0));
}

// Reads the output to its end first, so the CLI cannot block on a full pipe and m_seen is
// complete. The timeout applies to each line and again to the wait, so the total may be longer.
int World::exitStatus(std::chrono::milliseconds timeout) {
    while (next(timeout))
        ;
    return m_cli.wait(timeout);
}

std::string World::cliLog() const {
    std::ifstream file(m_dir + "/cli.log");
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// Events passed over are dropped and, unlike CLI output, not kept, so ask for them in the order
// they occur.
Json World::gatewayEvent(const std::string &event, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    std::string line;
    while (std::chrono::steady_clock::now() < deadline) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (!m_gateway.readLine(line, left))
            break;
        Json object = Json::parse(line, nullptr, false);
        if (!object.is_discarded() && object.value("event", "") == event)
            return object;
    }
    ADD_FAILURE() << "no gateway event " << event;
    return Json();
}

} // namespace e2e
