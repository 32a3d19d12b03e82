# External libraries, all from Debian packages installed by scripts/setup.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
pkg_check_modules(LIBSSH2 REQUIRED IMPORTED_TARGET libssh2)
pkg_check_modules(NETTLE REQUIRED IMPORTED_TARGET nettle)
pkg_check_modules(LIBSSH IMPORTED_TARGET libssh)
find_package(nlohmann_json 3 REQUIRED)
find_package(GTest REQUIRED)

if(PELMORA_GUI)
    find_package(Qt6 REQUIRED COMPONENTS Core Gui Widgets Network UiTools Test)
    find_package(Qt6Keychain QUIET)
endif()
