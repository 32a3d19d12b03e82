// What the clients a Linux user has are given: the Microsoft-format .rdp file, the VNC password
// file, the order the launchers try clients in (clients.conf), and the private launch files.
#include "clients/core/files/ms_rdp_file.h"
#include "clients/core/files/vnc_passwd_file.h"
#include "clients/core/launch/client_choice.h"
#include "clients/core/launch/launch_files.h"
#include "tests/core/launch/test_helpers.h"
#include "tests/support/paths.h"

#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <set>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Checks what is prepared before an external client starts: the .rdp text, the VNC password file,
// the choice of the client and the short-lived files handed to it. The choice runs in steps:
// settings are parsed, clientOrder turns them into a list for one launcher, and findClient walks
// that list, asking a ClientProbe what the system has. Fake probes, temporary folders and changed
// environment variables keep the results independent of the machine; only the comparison with
// vncpasswd needs a real tool. The launch_files functions keep state between calls, which their
// fixture clears after each test.
struct MsRdpCase {
    const char *what;
    testsupport::ServiceParameters parameters;
    MsRdpFileOptions options;
    std::string expected;
};

// GoogleTest prints a parameter through this operator, so a failure shows the description of the
// case instead of the raw bytes of the struct.
std::ostream &operator<<(std::ostream &out, const MsRdpCase &c) {
    return out << c.what;
}

// The end of the file when no printer, connection bar, theme or wallpaper parameter is set. The
// last case below changes some of these lines and puts others between them, so it spells its text
// out.
const std::string FIXED_TAIL = "redirectprinters:i:0\r\n"
                               "displayconnectionbar:i:0\r\n"
                               "disable themes:i:0\r\n"
                               "disable wallpaper:i:0\r\n"
                               "disable full window drag:i:1\r\n"
                               "disable menu anims:i:0\r\n"
                               "allow font smoothing:i:1\r\n"
                               "autoreconnection enabled:i:0\r\n"
                               "authentication level:i:0\r\n";

class MsRdpFile : public testing::TestWithParam<MsRdpCase> {};

TEST_P(MsRdpFile, MapsTheRdpParameters) {
    // The cases all call their service "desk", so the list is emptied before each one.
    testsupport::freeServiceList();
    // The port given here is the local one that "full address" must name, together with 127.0.0.1.
    sshhandler_service *service = testService("desk", "rdp", GetParam().parameters, 3391);
    ASSERT_TRUE(service);
    EXPECT_EQ(msRdpFileContents(service, GetParam().options), GetParam().expected);
}

// A parameter can count by being there: rdp_windowed set to "0" gives screen mode 1, where its
// absence gives 2, and an empty rdp_share_printer turns redirectprinters to 1. The height "7x"
// yields no desktopheight line at all, while the width 1024 is kept. The password "p:w d" shows
// that a colon and a space go into the file unescaped.
INSTANTIATE_TEST_SUITE_P(
    Services, MsRdpFile,
    testing::Values(MsRdpCase{"no rdp_ parameter: full screen, no sound, nothing shared",
                              {},
                              {},
                              "full address:s:127.0.0.1:3391\r\nscreen mode id:i:2\r\naudiomode:i:2\r\n" + FIXED_TAIL},
                    MsRdpCase{"credentials for FreeRDP: the domain goes on its command line",
                              {{"rdp_user", "alice"}, {"rdp_domain", "CORP"}, {"rdp_pass", "p:w d"}},
                              {.domainLine = false, .passwordLine = true},
                              "full address:s:127.0.0.1:3391\r\nusername:s:alice\r\npassword:s:p:w d\r\n"
                              "screen mode id:i:2\r\naudiomode:i:2\r\n" +
                                  FIXED_TAIL},
                    MsRdpCase{"credentials for Remmina, without the password",
                              {{"rdp_user", "alice"}, {"rdp_domain", "CORP"}, {"rdp_pass", "pw"}},
                              {.domainLine = true, .passwordLine = false},
                              "full address:s:127.0.0.1:3391\r\nusername:s:alice\r\ndomain:s:CORP\r\n"
                              "screen mode id:i:2\r\naudiomode:i:2\r\n" +
                                  FIXED_TAIL},
                    MsRdpCase{"every setting; a size that is no number is left out",
                              {{"rdp_windowed", "0"},
                               {"rdp_width", "1024"},
                               {"rdp_height", "7x"},
                               {"rdp_depth", "16"},
                               {"rdp_share_audio", "0"},
                               {"rdp_share_printer", ""},
                               {"rdp_share_files", ""},
                               {"rdp_show_connbar", ""},
                               {"rdp_disable_theme", ""},
                               {"rdp_disable_wallpaper", ""},
                               {"rdp_workdir", "C:\\work"}},
                              {},
                              "full address:s:127.0.0.1:3391\r\nscreen mode id:i:1\r\ndesktopwidth:i:1024\r\n"
                              "session bpp:i:16\r\naudiomode:i:0\r\nredirectprinters:i:1\r\ndrivestoredirect:s:*\r\n"
                              "displayconnectionbar:i:1\r\ndisable themes:i:1\r\ndisable wallpaper:i:1\r\n"
                              "disable full window drag:i:1\r\ndisable menu anims:i:0\r\nallow font smoothing:i:1\r\n"
                              "autoreconnection enabled:i:0\r\nauthentication level:i:0\r\n"
                              "shell working directory:s:C:\\work\r\n"}));

// vncpasswd -f is the independent source of the format.
std::string vncpasswdOutput(const std::string &password) {
    // The password stands between single quotes in a shell command, so it must not contain a
    // single quote itself. The printf newline ends the line that vncpasswd reads.
    const std::string command = "printf '%s\\n' '" + password + "' | vncpasswd -f";
    FILE *pipe = ::popen(command.c_str(), "r");
    if (!pipe)
        return {};
    std::string out;
    char buffer[64];
    // The output is binary and may contain a zero byte, so it is appended by count and not as a C
    // string.
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
        out.append(buffer, n);
    ::pclose(pipe);
    return out;
}

TEST(VncPasswdFile, MatchesVncpasswd) {
    if (!testsupport::onPath("vncpasswd"))
        GTEST_SKIP() << "vncpasswd (tigervnc-tools) is not installed";
    // The format covers eight characters: "a" is padded, "exactly8" just fits and "longer than
    // eight" is cut, so each result is eight bytes long.
    for (const char *password : {"a", "secret", "exactly8", "longer than eight"}) {
        const std::string expected = vncpasswdOutput(password);
        // An empty result, as from a failed popen, stops the test here instead of being compared
        // as if it were a reference.
        ASSERT_EQ(expected.size(), 8u) << password;
        EXPECT_EQ(vncPasswdFileContents(password), expected) << password;
    }
}

TEST(ClientSettings, DefaultOrderPerType) {
    // An empty file names no order, so clientOrder has to fall back to the built-in list of each
    // launcher.
    const ClientSettings none = parseClientSettings("");
    using K = ClientKind;
    EXPECT_EQ(clientOrder(Launcher::Rdp, none), (std::vector<K>{K::Shipped, K::FreeRdp, K::Remmina}));
    EXPECT_EQ(clientOrder(Launcher::Ica, none), (std::vector<K>{K::Shipped, K::Citrix, K::IcaHandler}));
    EXPECT_EQ(clientOrder(Launcher::Vnc, none), (std::vector<K>{K::Shipped, K::TigerVnc, K::TightVnc, K::VncHandler}));
    EXPECT_FALSE(none.vncHandlerGetsPassword);
    EXPECT_TRUE(none.problems.empty());
}

TEST(ClientSettings, TheUsersOrderWinsAndWhatIsNotUnderstoodIsReported) {
    const ClientSettings settings = parseClientSettings("# my clients\n"
                                                        "rdp = remmina, freerdp\r\n"
                                                        "  vnc=handler   tigervnc\n"
                                                        "ica = wfica\n"
                                                        "vnc_handler_password = yes\n"
                                                        "colour = blue\n"
                                                        "just words\n");
    using K = ClientKind;
    // A user's list replaces the default one and is not merged with it: Shipped is gone because
    // the line does not name it.
    EXPECT_EQ(clientOrder(Launcher::Rdp, settings), (std::vector<K>{K::Remmina, K::FreeRdp}));
    EXPECT_EQ(clientOrder(Launcher::Vnc, settings), (std::vector<K>{K::VncHandler, K::TigerVnc}));
    // nothing usable for ica: the default order stays
    EXPECT_EQ(clientOrder(Launcher::Ica, settings), (std::vector<K>{K::Shipped, K::Citrix, K::IcaHandler}));
    EXPECT_TRUE(settings.vncHandlerGetsPassword);
    EXPECT_EQ(settings.problems, (std::vector<std::string>{"line 4: unknown ica client \"wfica\"",
                                                           "line 6: unknown setting \"colour\"", "line 7: no \"=\""}));
}

// A system that has exactly the programs and handlers of the table.
ClientProbe fakeSystem(std::set<std::string> programs, std::set<std::string> handlers) {
    // The sets are captured by value, because the returned probe outlives this function's
    // parameters. An empty string means "not there", and the "/found/" prefix lets a test tell the
    // probe's answer from the name it was asked for.
    return {[programs](const std::string &p) { return programs.count(p) ? "/found/" + p : std::string(); },
            [handlers](const std::string &m) { return handlers.count(m) ? "handler.desktop" : std::string(); }};
}

// Another user's or a shared file could choose the clients, or put the vnc:// password on a
// command line: such a file is not read at all.
TEST(ClientSettings, AFileOthersCouldWriteIsNotRead) {
    const std::string config = testsupport::makeTempDir("client_settings");
    // Points the settings lookup at the test's own folder, so the file of the user who runs the
    // tests plays no part.
    ScopedEnv home("XDG_CONFIG_HOME", config.c_str());
    const std::string folder = config + "/pelmora", file = folder + "/clients.conf";
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    // The file is private at first and all its settings take effect; this shows that the later
    // refusals come from the modes and not from the text.
    ASSERT_TRUE(writeFileForTest(file, "rdp = remmina\nvnc_handler_password = yes\nshared_bundle = yes\n", 0600));
    ClientSettings settings = loadClientSettings();
    EXPECT_TRUE(settings.problems.empty());
    EXPECT_EQ(settings.order[Launcher::Rdp], std::vector<ClientKind>{ClientKind::Remmina});
    EXPECT_TRUE(settings.vncHandlerGetsPassword);
    EXPECT_TRUE(settings.sharedBundle);

    // First the file alone is open to others, then the folder alone, since write permission on a
    // folder is enough to swap the file inside. The one reported problem has to name the path at
    // fault.
    for (const auto &[path, mode] : {std::pair{file, 0666}, std::pair{folder, 0777}}) {
        ASSERT_EQ(::chmod(path.c_str(), static_cast<mode_t>(mode)), 0);
        settings = loadClientSettings();
        EXPECT_TRUE(settings.order.empty()) << path;
        EXPECT_FALSE(settings.vncHandlerGetsPassword) << path;
        EXPECT_FALSE(settings.sharedBundle) << path;
        ASSERT_EQ(settings.problems.size(), 1u) << path;
        EXPECT_EQ(settings.problems[0].rfind("the file is not read: " + path, 0), 0u) << settings.problems[0];
        // Restores the private mode, so the next turn meets only one path that is too open.
        ASSERT_EQ(::chmod(path.c_str(), path == file ? 0600 : 0700), 0);
    }
}

TEST(FindClient, AShippedProgramThatMustNotRunIsPassedOver) {
    // The first callback reports each program as present, so only the third can pass one over. It
    // returns the reason why a program must not run, or an empty string if it may.
    const ClientProbe probe{[](const std::string &program) { return program; }, [](const std::string &) { return ""; },
                            [](const std::string &program) {
                                return program.find("/clients/") != std::string::npos ? program + " is writable"
                                                                                      : std::string();
                            }};
    std::vector<std::string> passedOver;
    auto found = findClient(Launcher::Rdp, {ClientKind::Shipped, ClientKind::FreeRdp}, "/R", probe, &passedOver);
    ASSERT_TRUE(found);
    // Shipped has more than one candidate path. After /R/clients/rdp is passed over, the next path
    // of the same kind is taken, and FreeRdp is not reached.
    EXPECT_EQ(found->kind, ClientKind::Shipped);
    EXPECT_EQ(found->program, clientProgramPath("/R", RDP_CLIENT)) << "the next shipped candidate";
    EXPECT_EQ(passedOver, std::vector<std::string>{"/R/clients/rdp is writable"});
}

TEST(FindClient, FirstOfTheOrderThatTheSystemHas) {
    const std::string res = "/b/Resources";
    // A second place where a shipped RDP client is looked for, besides clients/rdp in the same
    // folder.
    const std::string mac = res + "/Remote Desktop Connection.app/Contents/MacOS/Remote Desktop Connection";
    // The kinds are tried in their order, and within a kind the program names in theirs: with both
    // xfreerdp and xfreerdp3 there, xfreerdp3 is taken. A handler counts only for its own
    // launcher, so one for x-scheme-handler/vnc does not help Rdp. The double slash in
    // "/found//opt" is just the fake prefix before an absolute path.
    struct Case {
        Launcher launcher;
        std::set<std::string> programs;
        std::set<std::string> handlers;
        std::optional<std::pair<ClientKind, std::string>> expected;
    } cases[] = {
        {Launcher::Rdp,
         {"xfreerdp", "remmina", res + "/clients/rdp"},
         {},
         {{ClientKind::Shipped, "/found/" + res + "/clients/rdp"}}},
        {Launcher::Rdp, {"xfreerdp", mac}, {}, {{ClientKind::Shipped, "/found/" + mac}}},
        {Launcher::Rdp, {"xfreerdp", "xfreerdp3", "remmina"}, {}, {{ClientKind::FreeRdp, "/found/xfreerdp3"}}},
        {Launcher::Rdp, {"remmina"}, {}, {{ClientKind::Remmina, "/found/remmina"}}},
        {Launcher::Rdp, {}, {"x-scheme-handler/vnc"}, std::nullopt},
        {Launcher::Ica,
         {"/opt/Citrix/ICAClient/wfica"},
         {"application/x-ica"},
         {{ClientKind::Citrix, "/found//opt/Citrix/ICAClient/wfica"}}},
        {Launcher::Ica, {}, {"application/x-ica"}, {{ClientKind::IcaHandler, "handler.desktop"}}},
        {Launcher::Vnc, {"xtightvncviewer", "xtigervncviewer"}, {}, {{ClientKind::TigerVnc, "/found/xtigervncviewer"}}},
        {Launcher::Vnc,
         {"xtightvncviewer"},
         {"x-scheme-handler/vnc"},
         {{ClientKind::TightVnc, "/found/xtightvncviewer"}}},
        {Launcher::Vnc, {}, {"x-scheme-handler/vnc"}, {{ClientKind::VncHandler, "handler.desktop"}}},
        {Launcher::Vnc, {}, {"application/x-ica"}, std::nullopt},
    };
    for (const Case &c : cases) {
        auto found = findClient(c.launcher, clientOrder(c.launcher, {}), res, fakeSystem(c.programs, c.handlers));
        // Comparing presence first ends the test on a mismatch, so neither optional is
        // dereferenced while empty.
        ASSERT_EQ(found.has_value(), c.expected.has_value()) << static_cast<int>(c.launcher);
        if (found) {
            EXPECT_EQ(found->kind, c.expected->first);
            EXPECT_EQ(found->program, c.expected->second);
        }
    }
}

// The view of the application itself serves a relayed VNC service where the user's file asks for
// it, in its place in the order; it is a VNC client only.
TEST(FindClient, TheBuiltinViewIsTakenWhereTheOrderNamesIt) {
    const ClientSettings settings = parseClientSettings("vnc = tigervnc, builtin\nrdp = builtin freerdp\n");
    using K = ClientKind;
    EXPECT_EQ(clientOrder(Launcher::Vnc, settings), (std::vector<K>{K::TigerVnc, K::Builtin}));
    // The unknown name is dropped and reported, but freerdp is still usable, so the default order
    // does not come back.
    EXPECT_EQ(clientOrder(Launcher::Rdp, settings), (std::vector<K>{K::FreeRdp}));
    EXPECT_EQ(settings.problems, std::vector<std::string>{"line 2: unknown rdp client \"builtin\""});
    const auto order = clientOrder(Launcher::Vnc, settings);
    auto found = findClient(Launcher::Vnc, order, "/R", fakeSystem({"xtigervncviewer"}, {}));
    ASSERT_TRUE(found);
    EXPECT_EQ(found->kind, K::TigerVnc);
    // The fake system has a TightVNC viewer and a vnc handler, but the order names neither. With
    // TigerVNC absent, the built-in view is next, and it needs nothing from the probe.
    found = findClient(Launcher::Vnc, order, "/R", fakeSystem({"xtightvncviewer"}, {"x-scheme-handler/vnc"}));
    ASSERT_TRUE(found);
    EXPECT_EQ(found->kind, K::Builtin);
    // The built-in view is no program on disk, so it adds nothing to the list of names looked for.
    EXPECT_EQ(lookedForText(Launcher::Vnc, order, "/R"), "xtigervncviewer");
}

TEST(FindClient, TheAlertNamesEverythingLookedFor) {
    EXPECT_EQ(lookedForText(Launcher::Vnc, clientOrder(Launcher::Vnc, {}), "/b/Resources"),
              "/b/Resources/clients/vnc, xtigervncviewer, xtightvncviewer, a handler of x-scheme-handler/vnc");
    // Only the names of this platform: the shipped program's folder of the other is left out.
    EXPECT_EQ(lookedForText(Launcher::Rdp, clientOrder(Launcher::Rdp, {}), "/b/Resources"),
              "/b/Resources/clients/rdp, xfreerdp3, sdl-freerdp3, xfreerdp, remmina");
    // Only the package names are checked, which leaves the wording around them free to change.
    EXPECT_NE(installHint(Launcher::Rdp).find("freerdp2-x11"), std::string::npos);
    EXPECT_NE(installHint(Launcher::Rdp).find("remmina-plugin-rdp"), std::string::npos);
    EXPECT_NE(installHint(Launcher::Vnc).find("tigervnc-viewer"), std::string::npos);
    EXPECT_NE(installHint(Launcher::Vnc).find("remmina-plugin-vnc"), std::string::npos);
    EXPECT_NE(installHint(Launcher::Ica).find("Citrix Workspace app"), std::string::npos);
}

TEST(FindClient, ExecutablesOnPathOnly) {
    const std::string dir = testsupport::makeTempDir("find_executable");
    const std::string tool = dir + "/tool", data = dir + "/data";
    ASSERT_TRUE(writeFileForTest(tool, "#!/bin/sh\n", 0755));
    ASSERT_TRUE(writeFileForTest(data, "", 0644));
    // The relative entry comes first and must not keep the search from reaching the absolute
    // folder behind it.
    ScopedEnv path("PATH", ("relative:" + dir).c_str());
    EXPECT_EQ(findExecutable("tool"), tool);
    // The file is on the path, but its mode 0644 has no execute bit, so it does not count as a
    // program.
    EXPECT_EQ(findExecutable("data"), "");
    // A name that is already an absolute path is returned as it is, provided it can be executed.
    EXPECT_EQ(findExecutable(tool), tool);
    EXPECT_EQ(findExecutable(dir), ""); // a folder is no program
    EXPECT_EQ(findExecutable("absent"), "");
}

// runtime is built from root, so root has to stay declared first. TearDown runs before the members
// are destroyed, so XDG_RUNTIME_DIR still points into the test's folder while removeAll clears the
// files.
class LaunchFiles : public testing::Test {
protected:
    std::string root = testsupport::makeTempDir("launch_files");
    ScopedEnv runtime{"XDG_RUNTIME_DIR", root.c_str()};
    void TearDown() override { launch_files::removeAll(); }
};

// A result of 0 means that the file is gone: the mode of an existing file is never 0, as it
// includes the file type bits.
mode_t modeOf(const std::string &path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_mode : 0;
}

// Stands in for a client that reads the file. The ASSERT macros need a void function, and a
// failure leaves only this helper, not the test that called it.
void readOnce(const std::string &path) {
    int fd = ::open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0) << path;
    char byte;
    ASSERT_EQ(::read(fd, &byte, 1), 1);
    ::close(fd);
}

TEST_F(LaunchFiles, ArePrivateAndGoOnceAClientReadThem) {
    // The folder has to be private whatever mode it was created with, since write refuses one that
    // others may use, as NoPrivateFolderNoFile shows.
    ASSERT_EQ(::chmod(root.c_str(), 0700), 0);
    // The name tries to climb out of the folder. The result must still begin with the private
    // folder and have no component that starts with two dots.
    const std::string path = launch_files::write("../My desk", "rdp", "password:s:pw\r\n");
    ASSERT_FALSE(path.empty());
    EXPECT_EQ(path.rfind(root + "/pelmora/", 0), 0u) << path;
    // The search starts after root, so nothing in the path of the temporary folder itself can
    // match.
    EXPECT_EQ(path.find("/..", root.size()), std::string::npos) << path;
    EXPECT_EQ(modeOf(root + "/pelmora") & 0777, 0700u);
    EXPECT_EQ(modeOf(path) & 0777, 0600u);
    EXPECT_EQ(readFile(path), "password:s:pw\r\n");
    // A read only queues an event, and the file goes when the events are handled here. The mode
    // checks above use lstat, which does not read the file.
    launch_files::handleWatchEvents(); // the read above counts as the client's
    EXPECT_EQ(modeOf(path), 0u) << "still there after it was read";
    EXPECT_EQ(launch_files::pendingCount(), 0u);
}

TEST_F(LaunchFiles, FilesKeptUntilTheEndGoWithRemoveAll) {
    ASSERT_EQ(::chmod(root.c_str(), 0700), 0);
    const std::string kept = launch_files::write("desk", "ica", "x", launch_files::Removal::AtExit);
    const std::string unread = launch_files::write("desk", "rdp", "y");
    ASSERT_FALSE(kept.empty());
    ASSERT_NE(kept, unread);
    // Only the AtExit file is read. It must survive that, while the other one survives because
    // nobody has read it; removeAll then takes both.
    readOnce(kept);
    launch_files::handleWatchEvents();
    EXPECT_NE(modeOf(kept), 0u);
    EXPECT_NE(modeOf(unread), 0u);
    launch_files::removeAll();
    EXPECT_EQ(modeOf(kept), 0u);
    EXPECT_EQ(modeOf(unread), 0u);
}

TEST_F(LaunchFiles, NoPrivateFolderNoFile) {
    const std::string shared = root + "/shared";
    ASSERT_EQ(::mkdir(shared.c_str(), 0777), 0);
    // mkdir narrows its mode by the umask, so the folder is opened to everybody explicitly.
    ASSERT_EQ(::chmod(shared.c_str(), 0777), 0);
    ScopedEnv runtimeShared("XDG_RUNTIME_DIR", shared.c_str());
    // A plain file serves as the cache folder: no directory can be created below it, so the second
    // place for launch files fails too.
    const std::string notAFolder = root + "/cache";
    ASSERT_TRUE(writeFileForTest(notAFolder, "", 0600));
    ScopedEnv cache("XDG_CACHE_HOME", notAFolder.c_str()); // and no fallback either
    // An empty path reports the failure, and nothing may be left waiting for removal.
    EXPECT_EQ(launch_files::write("desk", "rdp", "secret"), "");
    EXPECT_EQ(launch_files::pendingCount(), 0u);
}

// A run killed with SIGKILL (or crashed) cannot remove its files: the next start does, and leaves
// the files of processes that still run.
TEST_F(LaunchFiles, FilesOfAKilledRunGoAtTheNextStart) {
    ASSERT_EQ(::chmod(root.c_str(), 0700), 0);
    // The path is chosen in the child, so the parent can learn it only through this pipe.
    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // SIGKILL cannot be caught, so no destructor, exit handler or TearDown runs in the child
        // and its file stays behind.
        const std::string path = launch_files::write("desk", "rdp", "password:s:secret\r\n");
        ssize_t ignored = ::write(report[1], path.data(), path.size());
        (void)ignored;
        ::raise(SIGKILL);
    }
    ::close(report[1]);
    char buffer[4096];
    // One read is enough: the child sends the path in a single write that is far shorter than the
    // buffer. As the parent has closed its own write end, a child that dies early gives end of
    // file instead of a hang.
    const ssize_t n = ::read(report[0], buffer, sizeof buffer);
    ::close(report[0]);
    int status = 0;
    // Reaps the child before removeStale runs. Until then its pid still exists as a zombie and
    // could pass for a running process.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status));
    ASSERT_GT(n, 0);
    const std::string killedRunsFile(buffer, static_cast<size_t>(n));
    ASSERT_NE(modeOf(killedRunsFile), 0u) << "the killed run left its file";

    const std::string running = launch_files::write("desk", "rdp", "mine");
    // The name starts with the pid of the process that owns the file, which is how a file of a
    // live process is told from one left behind.
    const std::string otherRunning = root + "/pelmora/1-1-desk.rdp"; // pid 1 always runs
    ASSERT_TRUE(writeFileForTest(otherRunning, "theirs", 0600));
    launch_files::removeStale();
    EXPECT_EQ(modeOf(killedRunsFile), 0u);
    EXPECT_NE(modeOf(running), 0u);
    EXPECT_NE(modeOf(otherRunning), 0u);
}

} // namespace
