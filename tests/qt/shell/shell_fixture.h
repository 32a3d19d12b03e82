#pragma once
// A private bundle for one widget test (Resources with the menu and test logos), the alert and
// exit seams recording instead of blocking, and the backend start recorded instead of run.
#include "clients/core/config/resconf.h"
#include "clients/core/user/credentials.h"
#include "common/sshhandler.h"
#include "tests/support/memory_store.h"

#include <QString>

#include <map>
#include <string>
#include <vector>

namespace shelltest {

struct Alert {
    QString title, text;
    bool operator==(const Alert &) const = default;
};

using testsupport::MemoryStore;

class ShellFixture {
public:
    ShellFixture();
    ~ShellFixture();

    std::string resourceDir() const { return m_bundle + "/Resources"; }
    // Writes <Resources>/resconf from plain entries.
    void writeResconf(const std::vector<resconf_entry> &entries);
    // A logo of that size as <Resources>/logo300.png.
    void writeLogo(int width, int height);
    // Settings as if loaded from an empty file, with the changes of the caller.
    resconf_settings_struct &freshSettings();

    std::vector<Alert> alerts;
    std::vector<int> exits;
    std::vector<sshhandler_start_data_struct *> started; // owned here
    MemoryStore store;

private:
    std::string m_bundle;
};

// A command block of the test's own as sshhandler_command, for as long as it lives.
struct ScopedCommandBlock {
    sshhandler_command_struct block;
    ScopedCommandBlock() { sshhandler_command = &block; }
    ~ScopedCommandBlock() { sshhandler_command = nullptr; }
    ScopedCommandBlock(const ScopedCommandBlock &) = delete;
    ScopedCommandBlock &operator=(const ScopedCommandBlock &) = delete;
};

// Flags by name, for tables: {"show_username_box", 1}.
void setFlag(resconf_settings_struct &s, const std::string &name, uint16_t value);

} // namespace shelltest
