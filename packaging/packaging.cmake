# Debian packages: `corvel` (the desktop client) and `corvel-server`, built by
# `cmake --build build/release --target package` into the build folder.
include(GNUInstallDirs)

set(CORVEL_PACKAGING_DIR ${CMAKE_CURRENT_LIST_DIR})
set(CORVEL_PACKAGING_OUT ${CMAKE_BINARY_DIR}/packaging)
# One date per configure run; a reproducible build sets SOURCE_DATE_EPOCH.
string(TIMESTAMP CORVEL_RELEASE_DATE "%Y-%m-%d" UTC)
string(TIMESTAMP CORVEL_CHANGELOG_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)

# Each package carries its copyright and a gzipped changelog in /usr/share/doc/<package>.
# Its binary's manual page goes along, gzipped as Debian wants.
function(corvel_package_docs component package)
  set(CORVEL_DEB_PACKAGE ${package})
  set(out ${CORVEL_PACKAGING_OUT}/${package})
  configure_file(${CORVEL_PACKAGING_DIR}/changelog.in ${out}/changelog @ONLY)
  configure_file(${CORVEL_PACKAGING_DIR}/${package}.1 ${out}/${package}.1 COPYONLY)
  execute_process(COMMAND gzip -9nf ${out}/changelog ${out}/${package}.1 COMMAND_ERROR_IS_FATAL ANY)
  install(FILES ${CORVEL_PACKAGING_DIR}/copyright ${out}/changelog.gz
          DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${package} COMPONENT ${component})
  install(FILES ${out}/${package}.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT ${component})
endfunction()

# corvel-server: the binary (server/CMakeLists.txt), the schema and the script that applies it,
# a settings example and a systemd unit that is installed but never enabled by the package.
corvel_package_docs(server corvel-server)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/db/local ${PROJECT_SOURCE_DIR}/db/migrations
        DESTINATION ${CMAKE_INSTALL_DATADIR}/corvel-server/db COMPONENT server
        FILES_MATCHING PATTERN "*.sql")
# migrate.sh finds db/ next to its own folder, as in the source tree.
install(PROGRAMS ${PROJECT_SOURCE_DIR}/scripts/migrate.sh
        DESTINATION ${CMAKE_INSTALL_DATADIR}/corvel-server/scripts COMPONENT server)
install(FILES ${PROJECT_SOURCE_DIR}/scripts/env.sh
        DESTINATION ${CMAKE_INSTALL_DATADIR}/corvel-server/scripts COMPONENT server)
install(FILES ${CORVEL_PACKAGING_DIR}/corvel-server.conf
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/corvel-server/examples COMPONENT server)
install(FILES ${CORVEL_PACKAGING_DIR}/README.service
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/corvel-server COMPONENT server)
install(FILES ${CORVEL_PACKAGING_DIR}/corvel-server.service
        DESTINATION lib/systemd/system COMPONENT server)

set(CPACK_COMPONENTS_ALL server)
if(CORVEL_BUILD_CLIENT)
  corvel_package_docs(client corvel)
  # The entry's name is the app id (app-id, default app.corvel.desktop) plus ".desktop": Qt
  # passes the id on as the window's desktop file name (Wayland app id), and Wayland shells
  # match the two.
  install(FILES ${CORVEL_PACKAGING_DIR}/app.corvel.desktop.desktop
          DESTINATION ${CMAKE_INSTALL_DATADIR}/applications COMPONENT client)
  configure_file(${CORVEL_PACKAGING_DIR}/app.corvel.desktop.metainfo.xml ${CORVEL_PACKAGING_OUT}/app.corvel.desktop.metainfo.xml @ONLY)
  install(FILES ${CORVEL_PACKAGING_OUT}/app.corvel.desktop.metainfo.xml
          DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo COMPONENT client)
  foreach(icon IN ITEMS "16:public/favicon-16x16.png" "32:icons/32x32.png" "48:public/favicon-48x48.png"
                        "128:icons/128x128.png" "256:icons/128x128@2x.png" "512:icons/icon.png")
    string(REPLACE ":" ";" icon "${icon}")
    list(GET icon 0 size)
    list(GET icon 1 file)
    install(FILES ${PROJECT_SOURCE_DIR}/${file} RENAME corvel.png
            DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps COMPONENT client)
  endforeach()
  list(APPEND CPACK_COMPONENTS_ALL client)
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME corvel)
set(CPACK_PACKAGE_VENDOR "Corvel developers")
set(CPACK_PACKAGE_CONTACT "Corvel developers <dev@corvel.app>")
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/packages)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_DEB_COMPONENT_INSTALL ON)
# Each description below starts with its own synopsis line; CPack leaves out its shared one
# only when the summary is its own default.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${CMAKE_PROJECT_NAME} built using CMake")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_DEBIAN_CLIENT_PACKAGE_NAME corvel)
set(CPACK_DEBIAN_CLIENT_PACKAGE_SECTION net)
# Loaded at run time, so dpkg-shlibdeps cannot see them: Chromium's helper process with its
# resources and locales, the X11 platform plugin (in libqt6gui6 on bookworm), and the emoji font
# the page draws every emoji with.
set(CPACK_DEBIAN_CLIENT_PACKAGE_DEPENDS "libqt6webenginecore6-bin, libqt6webengine6-data, fonts-noto-color-emoji")
set(CPACK_DEBIAN_CLIENT_PACKAGE_RECOMMENDS "qt6-wayland, xdg-utils")
set(CPACK_DEBIAN_CLIENT_PACKAGE_SUGGESTS "corvel-server")
set(CPACK_DEBIAN_CLIENT_DESCRIPTION "desktop client for community chat
Corvel is a desktop client for a community chat service: accounts and
profiles, presence, friends, one-to-one conversations, servers with text
and voice channels, roles, notifications and voice calls with screen
sharing. It talks to corvel-server or a hosted backend.")

set(CPACK_DEBIAN_SERVER_PACKAGE_NAME corvel-server)
set(CPACK_DEBIAN_SERVER_PACKAGE_SECTION net)
# psql applies the schema (/usr/share/corvel-server/scripts/migrate.sh).
set(CPACK_DEBIAN_SERVER_PACKAGE_DEPENDS "postgresql-client")
set(CPACK_DEBIAN_SERVER_PACKAGE_RECOMMENDS "postgresql")
set(CPACK_DEBIAN_SERVER_DESCRIPTION "self-hosted server for the Corvel chat client
This is the backend Corvel talks to, over PostgreSQL: accounts, REST
access to the tables, storage, live changes, mail and the relay for
typing and voice signalling. The package carries the database schema and
a systemd unit, which is installed but not enabled.")

include(CPack)
