# The .deb (cpack -G DEB, or ./run package): the bundle under /opt/pelmora, its commands linked
# into /usr/bin, and what the desktop and the shell look for: a desktop entry, hicolor icons,
# AppStream data, manual pages, bash completion. Those live outside the bundle, in the "system"
# component, which a plain `cmake --install --prefix DIR` leaves out.
set(PELMORA_PACKAGE_PREFIX /opt/pelmora)
set(PELMORA_PACKAGE_RESCONF "" CACHE FILEPATH
    "An administrator's resconf shipped as /etc/pelmora/resconf, a configuration file of the package")
set(PELMORA_PACKAGE_CONFDIR /etc/pelmora)
set(PELMORA_PACKAGE_CONFFILE ${PELMORA_PACKAGE_CONFDIR}/resconf)
set(PELMORA_PACKAGE_MAINTAINER "The Pelmora Client developers <pelmora-client@example.org>" CACHE STRING
    "The Maintainer field of the package")
set(PELMORA_PACKAGE_SOURCE ${PROJECT_SOURCE_DIR}/packaging)
set(PELMORA_PACKAGE_STAGE ${CMAKE_BINARY_DIR}/packaging)
set(PELMORA_APP_ID org.pelmora.Client)

set(system_files COMPONENT system EXCLUDE_FROM_ALL)
set(generated)

# Manual pages are plain roff in docs/man; Debian wants them compressed without a timestamp.
function(pelmora_gzip source output)
    add_custom_command(OUTPUT ${output}
        COMMAND gzip -9n -c ${source} > ${output}
        DEPENDS ${source}
        COMMENT "Compressing ${source}")
endfunction()

file(MAKE_DIRECTORY ${PELMORA_PACKAGE_STAGE}/bin ${PELMORA_PACKAGE_STAGE}/man)
foreach(program pelmora pelmora-cli resconf-tool)
    if(NOT TARGET ${program})
        continue()
    endif()
    file(CREATE_LINK ${PELMORA_PACKAGE_PREFIX}/bin/${program} ${PELMORA_PACKAGE_STAGE}/bin/${program} SYMBOLIC)
    install(FILES ${PELMORA_PACKAGE_STAGE}/bin/${program} DESTINATION /usr/bin ${system_files})
    set(page ${PELMORA_PACKAGE_STAGE}/man/${program}.1.gz)
    pelmora_gzip(${PROJECT_SOURCE_DIR}/docs/man/${program}.1 ${page})
    list(APPEND generated ${page})
    install(FILES ${page} DESTINATION /usr/share/man/man1 ${system_files})
    install(FILES ${PELMORA_PACKAGE_SOURCE}/completions/${program}
        DESTINATION /usr/share/bash-completion/completions ${system_files})
endforeach()

install(FILES ${PELMORA_PACKAGE_SOURCE}/${PELMORA_APP_ID}.desktop DESTINATION /usr/share/applications ${system_files})
install(FILES ${PELMORA_PACKAGE_SOURCE}/${PELMORA_APP_ID}.metainfo.xml DESTINATION /usr/share/metainfo ${system_files})
foreach(size 16 32 48 64 128 256)
    install(FILES ${PELMORA_PACKAGE_SOURCE}/icons/${PELMORA_APP_ID}-${size}.png
        DESTINATION /usr/share/icons/hicolor/${size}x${size}/apps RENAME ${PELMORA_APP_ID}.png ${system_files})
endforeach()
install(FILES ${PELMORA_PACKAGE_SOURCE}/icons/${PELMORA_APP_ID}.svg
    DESTINATION /usr/share/icons/hicolor/scalable/apps ${system_files})

# debian/ (dpkg-buildpackage) and this build share the changelog and the copyright: one of each.
set(docs /usr/share/doc/pelmora-client)
set(debian ${PROJECT_SOURCE_DIR}/debian)
file(STRINGS ${debian}/changelog changelog_head LIMIT_COUNT 1)
if(NOT changelog_head MATCHES "^pelmora-client \\(${PROJECT_VERSION}\\) ")
    message(FATAL_ERROR "debian/changelog starts with \"${changelog_head}\", not version ${PROJECT_VERSION}: "
                        "add an entry for the project's version")
endif()
pelmora_gzip(${debian}/changelog ${PELMORA_PACKAGE_STAGE}/changelog.gz)
list(APPEND generated ${PELMORA_PACKAGE_STAGE}/changelog.gz)
install(FILES ${debian}/copyright ${PELMORA_PACKAGE_STAGE}/changelog.gz DESTINATION ${docs} ${system_files})
install(FILES ${PELMORA_PACKAGE_SOURCE}/lintian-overrides
    DESTINATION /usr/share/lintian/overrides RENAME pelmora-client ${system_files})
add_custom_target(pelmora_package_files ALL DEPENDS ${generated})

# The administrator's resconf, when one is given at build or pack time: /etc/pelmora/resconf, a
# conffile. Every user's client reads it, so it must be readable by all (0644), and then a password
# in it would be readable by every local user: such a file is refused, as is one that does not load.
install(CODE "
    set(resconf \"\$ENV{PELMORA_PACKAGE_RESCONF}\")
    if(NOT resconf)
        set(resconf \"${PELMORA_PACKAGE_RESCONF}\")
    endif()
    if(resconf)
        execute_process(COMMAND \"$<TARGET_FILE:resconf-tool>\" show --json \"\${resconf}\"
            OUTPUT_VARIABLE shown ERROR_VARIABLE why RESULT_VARIABLE status)
        if(NOT status EQUAL 0)
            message(FATAL_ERROR \"\${resconf} does not load, so it is not packaged: \${why}\")
        endif()
        if(shown MATCHES \"\\\"name\\\": \\\"(pass|proxy_pass)\\\"\")
            message(FATAL_ERROR \"\${resconf} holds \${CMAKE_MATCH_1}: the package installs it readable by every \"
                \"user, so it would give that password to everyone on the machine. Remove it \"
                \"(resconf-tool set FILE \${CMAKE_MATCH_1}=); users type it or keep it in the Secret Service.\")
        endif()
        file(INSTALL \"\${resconf}\" DESTINATION \"${PELMORA_PACKAGE_CONFDIR}\" RENAME resconf
             PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
    endif()" COMPONENT system EXCLUDE_FROM_ALL)
file(WRITE ${PELMORA_PACKAGE_STAGE}/conffiles "${PELMORA_PACKAGE_CONFFILE}\n")
configure_file(${PELMORA_PACKAGE_SOURCE}/CPackProjectConfig.cmake.in ${PELMORA_PACKAGE_STAGE}/CPackProjectConfig.cmake @ONLY)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME pelmora-client)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${PELMORA_PACKAGE_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "client of the Pelmora secure remote-access gateway")
set(CPACK_PACKAGE_DESCRIPTION
    "The Pelmora Client connects to a Pelmora gateway over one SSH-2 connection,
logs the user in with an optical flicker token and forwards every internal
service the gateway offers (remote desktops, published applications, VNC
desktops, web applications) to a local port, starting the matching client
program with one click. It includes the desktop application, a headless
client for scripts and the administrator's tool for its configuration file.
.
The configuration is /etc/pelmora/resconf when that file exists, else the
bundle's /opt/pelmora/Resources/resconf.")
set(CPACK_PACKAGING_INSTALL_PREFIX ${PELMORA_PACKAGE_PREFIX})
set(CPACK_INSTALL_CMAKE_PROJECTS "${CMAKE_BINARY_DIR};pelmora;bundle;/" "${CMAKE_BINARY_DIR};pelmora;system;/")
set(CPACK_STRIP_FILES ON)
set(CPACK_PROJECT_CONFIG_FILE ${PELMORA_PACKAGE_STAGE}/CPackProjectConfig.cmake)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT) # pelmora-client_VERSION_amd64.deb
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# xdg-open for web and VNC services; a session bus for the credential store when the desktop has none.
# The Secret Service itself (gnome-keyring, or KWallet's service in libkf5wallet-bin), not a GUI.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "xdg-utils, dbus-daemon, gnome-keyring | libkf5wallet-bin")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "freerdp2-x11 | remmina, tigervnc-viewer")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# Repacks the .deb the way debian/rules packs it: reproducible, without an /opt entry (see there).
set(CPACK_POST_BUILD_SCRIPTS ${PELMORA_PACKAGE_SOURCE}/repack-deb.cmake)
set(CPACK_PELMORA_SOURCE_DIR ${PROJECT_SOURCE_DIR})
include(CPack)
