# Desktop integration, the Debian package and the macOS app bundle of pimlo-launcher.
# Included from src/CMakeLists.txt, after the pimlo-launcher target exists: rules that attach
# to a target (POST_BUILD copies) work only in the directory that made it.

set(PIMLO_APP_ID org.pimlo.Launcher)
set(PIMLO_PACKAGING_DIR ${PROJECT_SOURCE_DIR}/packaging)
# The Debian revision (<version>-1): a package with one is not native, and Debian keeps its
# changelog as changelog.Debian.gz; packaging/debian/changelog names the same revision.
set(PIMLO_DEBIAN_REVISION 1)

# The window icon's PNGs, compiled into the executable: the icon theme may not have the launcher's
# icon (a build tree, an unpacked .deb) and Qt's SVG plugin is not always installed. In the
# executable, not in the static platform_qt, so the linker keeps the resource's initialiser.
set_property(TARGET pimlo-launcher PROPERTY AUTORCC ON)
target_sources(pimlo-launcher PRIVATE ${PIMLO_PACKAGING_DIR}/icons/${PIMLO_APP_ID}.qrc)

if(APPLE)
    # PIMLO Launcher.app/Contents/{MacOS/PIMLO Launcher, Info.plist, Resources/pimlo}. The
    # resource folder of a bundle is Contents/Resources, so the Pimlo folder goes there.
    set_target_properties(pimlo-launcher PROPERTIES
        MACOSX_BUNDLE TRUE
        OUTPUT_NAME "PIMLO Launcher"
        MACOSX_BUNDLE_INFO_PLIST ${PIMLO_PACKAGING_DIR}/macos/Info.plist.in
        MACOSX_BUNDLE_BUNDLE_NAME "PIMLO Launcher"
        MACOSX_BUNDLE_GUI_IDENTIFIER ${PIMLO_APP_ID}
        MACOSX_BUNDLE_SHORT_VERSION_STRING ${PROJECT_VERSION}
        MACOSX_BUNDLE_BUNDLE_VERSION ${PROJECT_VERSION}
        MACOSX_BUNDLE_ICON_FILE pimlo-launcher.icns)
    add_custom_command(TARGET pimlo-launcher POST_BUILD
        COMMAND ${CMAKE_COMMAND} -E copy_directory ${PROJECT_SOURCE_DIR}/resources/pimlo
                "$<TARGET_BUNDLE_CONTENT_DIR:pimlo-launcher>/Resources/pimlo"
        COMMENT "Copying the bundled Pimlo folder into the app bundle")
    set(CPACK_GENERATOR DragNDrop)
    set(CPACK_PACKAGE_FILE_NAME "PIMLO-Launcher-${PROJECT_VERSION}")
else()
    # The freedesktop.org layout under the prefix: menu entry, icon, software-centre data.
    configure_file(${PIMLO_PACKAGING_DIR}/${PIMLO_APP_ID}.metainfo.xml
                   ${CMAKE_CURRENT_BINARY_DIR}/${PIMLO_APP_ID}.metainfo.xml @ONLY)
    install(FILES ${PIMLO_PACKAGING_DIR}/${PIMLO_APP_ID}.desktop
            DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
    install(FILES ${PIMLO_PACKAGING_DIR}/${PIMLO_APP_ID}.svg
            DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
    # PNGs beside the SVG, for menus and panels that draw no SVG; scripts/make-icons.sh made them.
    install(DIRECTORY ${PIMLO_PACKAGING_DIR}/icons/hicolor
            DESTINATION ${CMAKE_INSTALL_DATADIR}/icons
            FILES_MATCHING PATTERN "*.png")
    install(FILES ${CMAKE_CURRENT_BINARY_DIR}/${PIMLO_APP_ID}.metainfo.xml
            DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)

    # What Debian asks of every package: the copyright file, the changelog and the manual page,
    # those two compressed with gzip -9n (no name, no time: the same bytes on every build).
    find_program(GZIP_EXECUTABLE gzip REQUIRED)
    set(PIMLO_DOC_DIR ${CMAKE_INSTALL_DATADIR}/doc/pimlo-launcher)
    set(PIMLO_DEBIAN_BUILD_DIR ${CMAKE_CURRENT_BINARY_DIR}/debian)
    configure_file(${PIMLO_PACKAGING_DIR}/pimlo-launcher.1 ${PIMLO_DEBIAN_BUILD_DIR}/man/pimlo-launcher.1 @ONLY)
    add_custom_command(
        OUTPUT ${PIMLO_DEBIAN_BUILD_DIR}/pimlo-launcher.1.gz
        COMMAND ${CMAKE_COMMAND} -E copy ${PIMLO_DEBIAN_BUILD_DIR}/man/pimlo-launcher.1 ${PIMLO_DEBIAN_BUILD_DIR}/pimlo-launcher.1
        COMMAND ${GZIP_EXECUTABLE} -9nf ${PIMLO_DEBIAN_BUILD_DIR}/pimlo-launcher.1
        DEPENDS ${PIMLO_DEBIAN_BUILD_DIR}/man/pimlo-launcher.1
        COMMENT "Compressing the manual page"
        VERBATIM)
    add_custom_command(
        OUTPUT ${PIMLO_DEBIAN_BUILD_DIR}/changelog.Debian.gz
        COMMAND ${CMAKE_COMMAND} -E copy ${PIMLO_PACKAGING_DIR}/debian/changelog ${PIMLO_DEBIAN_BUILD_DIR}/changelog.Debian
        COMMAND ${GZIP_EXECUTABLE} -9nf ${PIMLO_DEBIAN_BUILD_DIR}/changelog.Debian
        DEPENDS ${PIMLO_PACKAGING_DIR}/debian/changelog
        COMMENT "Compressing the Debian changelog"
        VERBATIM)
    add_custom_target(pimlo_debian_docs ALL
        DEPENDS ${PIMLO_DEBIAN_BUILD_DIR}/pimlo-launcher.1.gz ${PIMLO_DEBIAN_BUILD_DIR}/changelog.Debian.gz)
    # Built with the launcher, so an install after building only the launcher finds them.
    add_dependencies(pimlo-launcher pimlo_debian_docs)
    install(FILES ${PIMLO_DEBIAN_BUILD_DIR}/pimlo-launcher.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
    install(FILES ${PIMLO_PACKAGING_DIR}/debian/copyright ${PIMLO_DEBIAN_BUILD_DIR}/changelog.Debian.gz
            DESTINATION ${PIMLO_DOC_DIR})
    install(FILES ${PIMLO_PACKAGING_DIR}/debian/lintian-overrides
            DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides RENAME pimlo-launcher)

    set(CPACK_GENERATOR DEB)
    set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
    set(CPACK_DEBIAN_PACKAGE_NAME pimlo-launcher)
    set(CPACK_DEBIAN_PACKAGE_RELEASE ${PIMLO_DEBIAN_REVISION})
    set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
    set(CPACK_DEBIAN_PACKAGE_SECTION net)
    set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
    # dpkg-shlibdeps names the Qt 6 and C++ runtime packages the binary links; node is run,
    # not linked, so it is named here.
    set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
    set(CPACK_DEBIAN_PACKAGE_DEPENDS "nodejs")
    # Qt's Wayland platform plugin is loaded, not linked, so dpkg-shlibdeps cannot name it. A
    # recommendation, not a dependency: without it the launcher still runs, through XWayland on
    # a Wayland desktop and natively on X11, and apt installs recommendations by default.
    set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "xdg-utils, qt6-wayland")
endif()

set(CPACK_PACKAGE_NAME pimlo-launcher)
set(CPACK_PACKAGE_VENDOR "The PIMLO Launcher developers")
set(CPACK_PACKAGE_CONTACT "PIMLO Launcher developers <launcher@pimlo.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Starts the PIMLO server and shows its output")
# The paragraph below the summary (CPack DEB puts the summary first); lines under 80 columns.
set(CPACK_PACKAGE_DESCRIPTION [[
PIMLO Launcher is a small desktop program for PIMLO, a web application whose
server is a Node.js program that runs on the user's own computer. It starts
the bundled server, shows everything the server writes in a window as it
arrives, opens the server's page in the web browser, copies or saves the
output, and keeps the port and the PIMLO folder in the user's settings. One
launcher runs per user, and the server ends with it.]])
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_STRIP_FILES ON)
include(CPack)
