# External libraries, all from Debian packages installed by scripts/setup. A missing required one
# stops the configuration with the package to install; a missing optional one says which feature
# is off, and the summary at the end lists every optional feature.
find_package(PkgConfig)
if(NOT PKG_CONFIG_FOUND)
    message(FATAL_ERROR "pkg-config not found: install pkg-config (scripts/setup installs every dependency)")
endif()
find_package(Threads REQUIRED)

# pelmora_require(<found variable> <what it is> <Debian package>)
function(pelmora_require found what package)
    if(NOT ${found})
        message(FATAL_ERROR "${what} not found: install ${package} (scripts/setup installs every dependency)")
    endif()
endfunction()

# pelmora_optional(<found variable> <feature> <what is off without it> <Debian package>)
set(PELMORA_FEATURES_ON "")
set(PELMORA_FEATURES_OFF "")
macro(pelmora_optional found feature consequence package)
    if(${found})
        list(APPEND PELMORA_FEATURES_ON "${feature}")
    else()
        list(APPEND PELMORA_FEATURES_OFF "${feature}")
        message(WARNING "\"${feature}\" is off: ${consequence}. Install ${package} to turn it on.")
    endif()
endmacro()

# libssh2: by default the project's own build (third_party/libssh2: Debian's source with our
# fixes); PELMORA_SYSTEM_LIBSSH2 links the system's instead, which the code must work with too.
add_library(pelmora_libssh2 INTERFACE)
if(PELMORA_SYSTEM_LIBSSH2)
    pkg_check_modules(LIBSSH2 IMPORTED_TARGET libssh2)
    pelmora_require(LIBSSH2_FOUND "libssh2 (the SSH-2 client library)" libssh2-1-dev)
    target_link_libraries(pelmora_libssh2 INTERFACE PkgConfig::LIBSSH2)
    list(APPEND PELMORA_FEATURES_OFF "libssh2 with the project's patches (PELMORA_SYSTEM_LIBSSH2=ON)")
else()
    add_subdirectory(${PROJECT_SOURCE_DIR}/third_party/libssh2 ${CMAKE_BINARY_DIR}/third_party/libssh2-cmake)
    target_compile_definitions(pelmora_libssh2 INTERFACE PELMORA_LIBSSH2_PATCHED=1)
endif()
pkg_check_modules(NETTLE IMPORTED_TARGET nettle)
pelmora_require(NETTLE_FOUND "nettle (DES for VNC authentication, base64)" nettle-dev)
pkg_check_modules(ZLIB IMPORTED_TARGET zlib)
pelmora_require(ZLIB_FOUND "zlib (the ZRLE and Tight VNC encodings)" zlib1g-dev)
pkg_check_modules(TURBOJPEG IMPORTED_TARGET libturbojpeg)
pelmora_require(TURBOJPEG_FOUND "libjpeg-turbo (JPEG in the Tight VNC encoding)" libturbojpeg0-dev)
find_package(nlohmann_json 3 QUIET)
pelmora_require(nlohmann_json_FOUND "nlohmann-json 3 (JSON output of the command-line tools)" nlohmann-json3-dev)
if(NOT PELMORA_SHIPPED_ONLY)
    find_package(GTest QUIET)
    pelmora_require(GTest_FOUND "googletest (the unit tests)" "libgtest-dev libgmock-dev")

    pkg_check_modules(LIBSSH IMPORTED_TARGET libssh)
    pelmora_optional(LIBSSH_FOUND "gateway-sim"
        "the test gateway is not built, so the end-to-end tests, benchmarks and demo are left out" libssh-dev)
endif()

if(PELMORA_GUI)
    set(qt_components Core Gui Widgets Network UiTools)
    if(NOT PELMORA_SHIPPED_ONLY)
        list(APPEND qt_components Test)
    endif()
    find_package(Qt6 QUIET COMPONENTS ${qt_components})
    if(NOT Qt6_FOUND)
        message(FATAL_ERROR "Qt 6 (Core, Gui, Widgets, Network, UiTools, Test) not found: install qt6-base-dev "
                            "qt6-base-dev-tools qt6-tools-dev (scripts/setup installs every dependency), or "
                            "configure with -DPELMORA_GUI=OFF to build without the desktop application")
    endif()
    find_package(Qt6Keychain QUIET)
    pelmora_optional(Qt6Keychain_FOUND "save password"
        "QtKeychain is missing, so the desktop application cannot remember passwords" qtkeychain-qt6-dev)
else()
    list(APPEND PELMORA_FEATURES_OFF "desktop application (PELMORA_GUI=OFF)")
endif()

# Printed once all areas are configured (see the top-level CMakeLists.txt).
function(pelmora_feature_summary)
    list(JOIN PELMORA_FEATURES_ON ", " on)
    list(JOIN PELMORA_FEATURES_OFF ", " off)
    message(STATUS "Optional features on: ${on}")
    if(NOT off STREQUAL "")
        message(STATUS "Optional features OFF: ${off}")
    endif()
endfunction()
