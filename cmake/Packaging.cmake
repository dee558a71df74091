# Desktop integration, the Debian package and the macOS app bundle of pimlo-launcher.
# Included from src/CMakeLists.txt, after the pimlo-launcher target exists: rules that attach
# to a target (POST_BUILD copies) work only in the directory that made it.

set(PIMLO_APP_ID org.pimlo.Launcher)
set(PIMLO_PACKAGING_DIR ${PROJECT_SOURCE_DIR}/packaging)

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
    install(FILES ${CMAKE_CURRENT_BINARY_DIR}/${PIMLO_APP_ID}.metainfo.xml
            DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)

    set(CPACK_GENERATOR DEB)
    set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
    set(CPACK_DEBIAN_PACKAGE_NAME pimlo-launcher)
    set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
    set(CPACK_DEBIAN_PACKAGE_SECTION net)
    set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
    # dpkg-shlibdeps names the Qt 6 and C++ runtime packages the binary links; node is run,
    # not linked, so it is named here.
    set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
    set(CPACK_DEBIAN_PACKAGE_DEPENDS "nodejs")
    set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "xdg-utils")
endif()

set(CPACK_PACKAGE_NAME pimlo-launcher)
set(CPACK_PACKAGE_VENDOR "The PIMLO Launcher developers")
set(CPACK_PACKAGE_CONTACT "PIMLO Launcher developers <launcher@pimlo.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Starts the PIMLO server and shows its output")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_STRIP_FILES ON)
include(CPack)
