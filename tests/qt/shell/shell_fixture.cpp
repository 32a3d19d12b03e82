/*
 * Builds a throwaway bundle directory for one test and redirects the process-wide hooks of the
 * client into the fixture's own members. Alerts, exit codes and backend start data then land in
 * vectors that the test can inspect. Because the hooks capture the fixture by address, the
 * destructor has to detach them before the object goes away, so two fixtures must not overlap in
 * use.
 */
#include "shell_fixture.h"

#include "clients/core/config/bundle.h"
#include "clients/core/config/start_data.h"
#include "clients/qt/AuthWnd.h"
#include "clients/qt/ConnectWnd.h"
#include "clients/qt/ConnectingWnd.h"
#include "clients/qt/MainLoop.h"
#include "clients/qt/Seams.h"
#include "clients/qt/TunnelWnd.h"
#include "tests/support/paths.h"

#include <QImage>

#include <filesystem>

namespace shelltest {

ShellFixture::ShellFixture() : m_bundle(testsupport::makeTempDir("shell-bundle")) {
    std::filesystem::create_directories(resourceDir());
    std::filesystem::copy_file(testsupport::sourcePath("clients/qt/resources/MainMenu.ui"),
                               resourceDir() + "/MainMenu.ui");
    bundle::setBundleDirForTests(m_bundle);
    seams::setAlertHandler([this](const QString &title, const QString &text) { alerts.push_back({title, text}); });
    seams::setExitHandler([this](int status) { exits.push_back(status); });
    // Reporting 0 without running anything leaves the start data untouched, so a test can examine
    // it until the destructor frees it.
    MainLoop::setBackendStarter([this](sshhandler_start_data_struct *sd) {
        started.push_back(sd);
        return 0;
    });
    resconf_set_credential_store(&store);
    ConnectWnd::sharedConnectWnd()->setProxyDetector([](const std::string &, int) { return std::nullopt; });
}

// Windows are closed first, while the recording handlers and the settings are still in place.
ShellFixture::~ShellFixture() {
    ConnectingWnd::sharedConnectingWnd()->killWindow();
    AuthWnd::sharedAuthWnd()->killWindow();
    ConnectWnd::sharedConnectWnd()->killWindow();
    TunnelWnd::sharedTunnelWnd()->killWindow();
    ConnectWnd::sharedConnectWnd()->setProxyDetector(nullptr);
    MainLoop::setBackendStarter(nullptr);
    seams::setAlertHandler(nullptr);
    seams::setExitHandler(nullptr);
    resconf_set_credential_store(nullptr);
    resconf_free_record(resconf_settings);
    // Cleared after the free, so the next freshSettings() does not free the same record again.
    resconf_settings = nullptr;
    for (auto *sd : started)
        free_start_data(sd);
    bundle::setBundleDirForTests("");
    std::filesystem::remove_all(m_bundle);
}

void ShellFixture::writeResconf(const std::vector<resconf_entry> &entries) {
    std::vector<unsigned char> image;
    if (resconf_serialize_entries(entries, image) != 0 || resconf_write_file(resourceDir() + "/resconf", image) != 0)
        qFatal("cannot write the test's resconf");
}

void ShellFixture::writeLogo(int width, int height) {
    QImage logo(width, height, QImage::Format_RGB32);
    logo.fill(Qt::darkCyan);
    if (!logo.save(QString::fromStdString(resourceDir() + "/logo300.png")))
        qFatal("cannot write the test logo");
}

// Frees the previous record, so a reference from an earlier call dangles after this one.
resconf_settings_struct &ShellFixture::freshSettings() {
    resconf_free_record(resconf_settings);
    resconf_settings = resconf_new_record();
    return *resconf_settings;
}

void setFlag(resconf_settings_struct &s, const std::string &name, uint16_t value) {
    // Low byte first: 1 becomes 01 00 and 258 becomes 02 01. The braces build a string of exactly
    // two characters, which keeps zero bytes.
    resconf_entry e{name, RESCONF_TYPE_BINARY,
                    std::string{static_cast<char>(value & 0xff), static_cast<char>(value >> 8)}};
    resconf_apply_entry(s, e);
}

} // namespace shelltest
