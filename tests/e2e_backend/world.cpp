/*
 * Builds and drives the processes around one test: echo services, the gateway simulator and the
 * CLI. The order matters: startGateway learns the port and md5 that writeResconf stores, startCli
 * runs on that file, and login answers the challenge before services are opened. CLI output is
 * read through next, which records each line in m_seen for sawMsg and for failure messages. A wait
 * consumes the lines it passes over, so a later wait cannot find them again. TearDown stops the
 * processes in the reverse direction, clients before services.
 */
#include "tests/e2e_backend/world.h"

#include "clients/core/resconf.h"
#include "tests/support/paths.h"

#include <cerrno>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <random>
#include <sstream>
#include <sys/socket.h>
#include <thread>

namespace e2e {

// Takes extra by value because the type entry is read and then erased from the copy. The remaining
// entries are written last, so one named remote_ip or remote_port replaces the default. Port 5000
// is stored as the string "5000".
Json service(const std::string &name, uint16_t remotePort, std::map<std::string, std::string> extra) {
    Json s = Json::object();
    s["name"] = name;
    s["type"] = extra.count("type") ? extra["type"] : "http";
    s["remote_ip"] = "127.0.0.1";
    s["remote_port"] = std::to_string(remotePort);
    extra.erase("type");
    for (const auto &[key, value] : extra)
        s[key] = value;
    return s;
}

uint16_t closedPort() {
    uint16_t port = 0;
    testsupport::Fd fd = testsupport::listenLoopback(port);
    return port; // closed when fd goes
}

uint64_t checksum(const std::string &bytes) {
    uint64_t hash = 1469598103934665603ULL;
    for (unsigned char c : bytes) {
        hash ^= c;
        hash *= 1099511628211ULL;
    }
    return hash;
}

// The same count and seed give the same bytes on every run, so a failure can be repeated.
std::string randomBytes(size_t count, uint64_t seed) {
    std::mt19937_64 generator(seed);
    std::string bytes(count, '\0');
    for (size_t i = 0; i < count; i += 8) {
        uint64_t v = generator();
        // Each draw fills eight bytes, lowest first, and the second condition cuts the last group
        // short: with count 10 the second draw supplies only bytes 8 and 9.
        for (size_t j = 0; j < 8 && i + j < count; ++j)
            bytes[i + j] = static_cast<char>(v >> (8 * j));
    }
    return bytes;
}

bool echoRoundTrip(uint16_t port, size_t count, uint64_t seed) {
    testsupport::Fd fd = testsupport::connectLoopback(port);
    if (!fd)
        return false;
    const std::string sent = randomBytes(count, seed);
    std::string received(count, '\0');
    bool sendOk = false;
    // Sending needs its own thread: the echo comes back while data still goes out, and with nobody
    // reading it the buffers would fill and both sides would block.
    std::thread sender([&] { sendOk = testsupport::sendAll(fd.get(), sent.data(), sent.size()); });
    bool recvOk = testsupport::recvExact(fd.get(), received.data(), received.size(), 180000);
    if (!recvOk)
        shutdown(fd.get(), SHUT_RDWR); // lets a blocked sender return
    sender.join();
    // sendOk is written by the thread, so it may be read only after the join above.
    return sendOk && recvOk && checksum(received) == checksum(sent) && received == sent;
}

SilentEnd silentEnd(int fd, int timeoutMs) {
    pollfd entry{fd, POLLIN, 0};
    // A timeout and a failed poll both count as none.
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
    // Indexed by the enum's value, so the order must follow SilentEnd: none, eof, reset, data.
    const char *names[] = {"nothing", "end of file", "reset", "data"};
    return out << names[static_cast<int>(end)];
}

// A fatal failure here skips the test body but TearDown still runs, which is why that checks for
// running processes and an empty m_dir.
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
        // Prints what the gateway still has to say until it is quiet for 200 ms, leaving out
        // entries that contain a "line" key.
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
        m_gateway.signal(SIGTERM);
        // A negative result means the gateway did not end within 10 seconds of SIGTERM, so it is
        // killed.
        if (m_gateway.wait(10s) < 0)
            m_gateway.signal(SIGKILL);
    }
    m_services.clear();
    // A failing test keeps its folder (resconf, script, log) for a look.
    if (!HasFailure() && !m_dir.empty()) {
        std::error_code ignored;
        // The overload with an error code keeps a failed removal from throwing out of TearDown.
        std::filesystem::remove_all(m_dir, ignored);
    }
}

uint16_t World::startEcho() {
    m_services.push_back(std::make_unique<testsupport::TcpServer>(testsupport::TcpServer::echo));
    return m_services.back()->port();
}

void World::startGateway(const Json &services, const std::vector<std::string> &options) {
    const std::string path = m_dir + "/services.json";
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // simulator starts and reads it.
    std::ofstream(path) << services.dump();
    // Port 0 leaves the choice to the system; the real port arrives in the listening line read
    // below.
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

std::string World::writeScript(const std::vector<std::string> &steps) {
    const std::string path = m_dir + "/script";
    std::ofstream out(path);
    for (const auto &step : steps)
        out << step << "\n";
    return path;
}

void World::writeResconf(const std::map<std::string, std::string> &overrides) {
    // Needs startGateway first: until then the port is 0 and m_md5 is empty, and an empty value
    // drops the hash entry.
    std::map<std::string, std::string> values{{"host", "127.0.0.1"}, {"port", std::to_string(m_gatewayPort)},
                                              {"user", "alice"},     {"auth", "kormila"},
                                              {"hash", m_md5},       {"loglevel", "3"}};
    for (const auto &[name, value] : overrides)
        values[name] = value;
    std::vector<resconf_entry> entries;
    for (const auto &[name, value] : values) {
        if (value.empty())
            continue;
        const resconf_field *field = resconf_find_field(name);
        ASSERT_NE(field, nullptr) << name;
        // A flag is stored as a single byte, 1 for the text "1" and 0 for any other text; other
        // fields keep their text unchanged.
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

std::optional<Json> World::next(std::chrono::milliseconds timeout) {
    std::string line;
    if (!m_cli.readLine(line, timeout))
        return std::nullopt;
    // Parsing without exceptions turns a malformed line into a discarded value, which fails the
    // test but is still recorded and returned.
    Json object = Json::parse(line, nullptr, false);
    EXPECT_FALSE(object.is_discarded()) << "not JSON: " << line;
    m_seen.push_back(object);
    return object;
}

Json World::waitFor(const char *key, const Json &value, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        // The deadline covers the whole wait, so unrelated lines cannot extend it: with 60 seconds
        // and a line after 20, the next read gets 40.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        auto object = next(left);
        if (!object)
            break;
        // The contains check must come first, since the non-const operator would insert a missing
        // key.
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

// Searches only lines already read and fetches none itself.
bool World::sawMsg(uint32_t type) const {
    for (const auto &object : m_seen)
        if (object.contains("msg") && object["msg"] == type)
            return true;
    return false;
}

void World::send(const std::string &line) {
    ASSERT_TRUE(m_cli.writeStdin(line + "\n"));
}

std::string World::token(const std::string &code) {
    testsupport::ChildProcess tool;
    EXPECT_TRUE(tool.start({testsupport::builtProgram("gateway-sim"), "token", code}));
    std::string line;
    EXPECT_TRUE(tool.readLine(line, kStep));
    tool.wait(kStep);
    return line;
}

Json World::login() {
    Json challenge = waitMsg(257);
    // A failed wait returns null, which has no flicker key, so this also stops login before it
    // would send a token for nothing.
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
    return opened.value("port", static_cast<uint16_t>(0));
}

int World::exitStatus(std::chrono::milliseconds timeout) {
    // Reads until the output ends or stays silent for the timeout, so lines printed during
    // shutdown reach m_seen too. The timeout applies to each line and once more to the wait, not
    // to the total.
    while (next(timeout))
        ;
    return m_cli.wait(timeout);
}

// Lines passed over here are dropped without being recorded, so events have to be awaited in the
// order the gateway prints them.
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
