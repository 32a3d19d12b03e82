/*
 * Finds the program behind a listening port in two steps. listening_socket() searches the text of
 * the kernel's socket table for the port and yields the socket's inode and owner;
 * find_port_holder() then walks the processes' descriptors for a link to that inode and reads the
 * process's name. The result separates three outcomes: a named process, a holder with pid 0 for
 * another user's, and none. It is a snapshot, since sockets and processes may change between the
 * steps.
 */
#include "clients/core/session/port_holder.h"

#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <memory>
#include <sstream>
#include <unistd.h>

namespace {

constexpr const char *kListen = "0A"; // TCP_LISTEN in the tables' "st" column

// A file that cannot be opened gives an empty text, which listening_socket() treats as a table
// without a match.
std::string readFile(const std::string &path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// "0100007F:1F90": the address in the kernel's byte order, then the port in hex.
bool matches(const std::string &local, uint16_t port) {
    size_t colon = local.find(':');
    if (colon == std::string::npos)
        return false;
    const std::string address = local.substr(0, colon);
    char *end = nullptr;
    // The port is hexadecimal in plain reading order, unlike the address: 1F90 is 8080. Any
    // character left after the number rejects the entry.
    unsigned long value = std::strtoul(local.c_str() + colon + 1, &end, 16);
    if (!end || *end != '\0' || value != port)
        return false;
    // 127.0.0.1, 0.0.0.0, ::1 and :: (also the v4-mapped forms a v6 socket shows)
    return address == "0100007F" || address == "00000000" || address == "00000000000000000000000000000000" ||
           address == "00000000000000000000000001000000" || address == "0000000000000000FFFF00000100007F";
}

} // namespace

// The first matching row wins. Rows that are too short or hold a malformed number are skipped, so
// one odd line does not end the search.
std::optional<ListeningSocket> listening_socket(const std::string &table, uint16_t port) {
    std::istringstream lines(table);
    std::string line;
    std::getline(lines, line); // the heading
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        // The fields are split at blanks in the table's order, and those before uid and inode have
        // to be read just to reach them.
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
        if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode))
            continue;
        if (state != kListen || !matches(local, port))
            continue;
        char *end = nullptr;
        unsigned long value = std::strtoul(inode.c_str(), &end, 10);
        // No descriptor link could be matched to inode 0, so such a row is of no use.
        if (!end || *end != '\0' || value == 0)
            continue;
        unsigned long owner = std::strtoul(uid.c_str(), &end, 10);
        if (!end || *end != '\0')
            continue;
        return ListeningSocket{value, static_cast<uid_t>(owner)};
    }
    return std::nullopt;
}

// The IPv4 table comes first; the IPv6 one is read only without a match, for servers whose IPv6
// socket also takes IPv4 connections. With uid 0 the descriptors of other users' processes are
// searched too, and if none matches, a socket of another user still yields the holder with pid 0.
std::optional<PortHolder> find_port_holder(uint16_t port, const std::string &procRoot, uid_t uid) {
    std::optional<ListeningSocket> socket = listening_socket(readFile(procRoot + "/net/tcp"), port);
    if (!socket)
        socket = listening_socket(readFile(procRoot + "/net/tcp6"), port);
    if (!socket)
        return std::nullopt;
    // Another user's descriptors cannot be read (root's can): the table's owner says enough.
    if (socket->uid != uid && uid != 0)
        return PortHolder{};
    // A descriptor of a socket is a link whose text is "socket:[", the inode and "]", so comparing
    // texts is enough.
    const std::string wanted = "socket:[" + std::to_string(socket->inode) + "]";
    std::unique_ptr<DIR, int (*)(DIR *)> processes(opendir(procRoot.c_str()), closedir);
    if (!processes)
        return std::nullopt;
    while (dirent *entry = readdir(processes.get())) {
        char *end = nullptr;
        long pid = std::strtol(entry->d_name, &end, 10);
        // Skips entries that are not processes, such as "self" or "net": only a name that is a
        // positive number throughout is a pid.
        if (!end || *end != '\0' || pid <= 0)
            continue;
        const std::string fdDir = procRoot + "/" + entry->d_name + "/fd";
        std::unique_ptr<DIR, int (*)(DIR *)> fds(opendir(fdDir.c_str()), closedir);
        if (!fds)
            continue; // another user's process
        while (dirent *fd = readdir(fds.get())) {
            char target[64] = {};
            const std::string link = fdDir + "/" + fd->d_name;
            // readlink() adds no terminating zero, so the text is built from the returned length.
            // It fails for "." and "..", which are skipped that way.
            ssize_t length = readlink(link.c_str(), target, sizeof target - 1);
            if (length <= 0 || wanted != std::string(target, static_cast<size_t>(length)))
                continue;
            std::string program = readFile(procRoot + "/" + entry->d_name + "/comm");
            while (!program.empty() && program.back() == '\n')
                program.pop_back();
            // The cast keeps bytes from 0x80 up from counting as negative, so names in UTF-8 stay
            // whole; a newline inside a name becomes '?' and cannot add a line to the alert.
            for (char &c : program) // a name is the program's own choice: show it, never obey it
                if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
                    c = '?';
            return PortHolder{static_cast<int>(pid), program};
        }
    }
    // A socket of the user's that no process shows: its owner has just ended.
    return socket->uid != uid ? std::optional<PortHolder>(PortHolder{}) : std::nullopt;
}

// The missing holder must be tested first, as the later branches look into it; pid 0 comes next
// because its program name is empty.
std::string port_holder_text(const std::optional<PortHolder> &holder) {
    if (!holder)
        return "another program";
    if (holder->otherUser())
        return "another user's program";
    return holder->program + " (process " + std::to_string(holder->pid) + ")";
}
