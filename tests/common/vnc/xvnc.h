#pragma once
// TigerVNC's Xvnc on 127.0.0.1 with VNC authentication (or none): a free display (-displayfd), a free
// port, and a password file made by vncpasswd -f. Stopped by its destructor.
#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/child_process.h"

namespace vnctest {

class Xvnc {
public:
    Xvnc() = default;
    ~Xvnc();
    Xvnc(const Xvnc &) = delete;
    Xvnc &operator=(const Xvnc &) = delete;

    static bool available();
    // Starts the server and waits until it greets on its port (an empty password: a desktop that
    // needs none). False with the reason in why.
    bool start(const std::string &password, uint16_t width, uint16_t height, std::string &why);
    uint16_t port() const { return m_port; }
    // The X display it serves, ":N".
    const std::string &display() const { return m_display; }
    // Starts an X program on its display (it runs until the process object goes). False with why.
    bool startProgram(const std::vector<std::string> &argv, testsupport::ChildProcess &program, std::string &why);

private:
    testsupport::ChildProcess m_process;
    std::string m_dir;
    uint16_t m_port = 0;
    std::string m_display;
};

} // namespace vnctest
