# Installing Tarsel: the relocatable bundle as it is built, under PREFIX/lib/tarsel/;
# PREFIX/bin/tarsel and PREFIX/bin/tarsel-core as relative links into it; the desktop
# entry, the icon and the AppStream metainfo under PREFIX/share. `make package` wraps
# the same install in a Debian package.
set(TARSEL_INSTALL_BUNDLE lib/tarsel)

# Programs find libfield_ffi.so beside them wherever the bundle lands.
set_target_properties(tarsel field-render field-view PROPERTIES INSTALL_RPATH "\$ORIGIN/../lib")
install(TARGETS tarsel field-render field-view RUNTIME DESTINATION ${TARSEL_INSTALL_BUNDLE}/bin)
install(TARGETS field_ffi LIBRARY DESTINATION ${TARSEL_INSTALL_BUNDLE}/lib)
install(TARGETS tarsel-core RUNTIME DESTINATION ${TARSEL_INSTALL_BUNDLE}/Helpers)
install(PROGRAMS ${PROJECT_SOURCE_DIR}/tarsel-core/core-launch DESTINATION ${TARSEL_INSTALL_BUNDLE}/Resources/core)
install(FILES ${PROJECT_SOURCE_DIR}/fixtures/busy-day.landscape.json DESTINATION ${TARSEL_INSTALL_BUNDLE}/Resources)
# The faces are there only when the build could fetch them.
install(DIRECTORY ${TARSEL_BUNDLE_DIR}/Resources/Fonts/ DESTINATION ${TARSEL_INSTALL_BUNDLE}/Resources/Fonts
  OPTIONAL FILES_MATCHING PATTERN "*.woff2" PATTERN "*LICENSE*")

# Relative links keep the installed tree movable; the programs resolve them through
# /proc/self/exe, so the bundle is still the parent of the real executable's folder.
set(TARSEL_LINKS_DIR ${CMAKE_BINARY_DIR}/packaging/links)
file(MAKE_DIRECTORY ${TARSEL_LINKS_DIR})
file(CREATE_LINK ../${TARSEL_INSTALL_BUNDLE}/bin/tarsel ${TARSEL_LINKS_DIR}/tarsel SYMBOLIC)
file(CREATE_LINK ../${TARSEL_INSTALL_BUNDLE}/Helpers/tarsel-core ${TARSEL_LINKS_DIR}/tarsel-core SYMBOLIC)
install(FILES ${TARSEL_LINKS_DIR}/tarsel ${TARSEL_LINKS_DIR}/tarsel-core DESTINATION bin)

# The desktop files.
set(TARSEL_APP_ID org.tarsel.Tarsel)
set(TARSEL_PACKAGING_DIR ${CMAKE_CURRENT_LIST_DIR})
install(FILES ${TARSEL_PACKAGING_DIR}/${TARSEL_APP_ID}.desktop DESTINATION share/applications)
install(FILES ${TARSEL_PACKAGING_DIR}/${TARSEL_APP_ID}.metainfo.xml DESTINATION share/metainfo)
install(FILES ${TARSEL_PACKAGING_DIR}/${TARSEL_APP_ID}.svg DESTINATION share/icons/hicolor/scalable/apps)

# The PNG sizes are drawn at build time by a small Qt program.
find_package(Qt6 6.4 REQUIRED COMPONENTS Gui)
add_executable(tarsel-icon ${TARSEL_PACKAGING_DIR}/tarsel-icon.cpp)
target_link_libraries(tarsel-icon PRIVATE Qt6::Gui)
set(TARSEL_ICON_SIZES 16 22 24 32 48 64 128 256 512)
set(TARSEL_ICON_DIR ${CMAKE_BINARY_DIR}/packaging/icons)
set(TARSEL_ICON_PNGS)
foreach(size ${TARSEL_ICON_SIZES})
  list(APPEND TARSEL_ICON_PNGS ${TARSEL_ICON_DIR}/${size}x${size}/apps/${TARSEL_APP_ID}.png)
endforeach()
add_custom_command(OUTPUT ${TARSEL_ICON_PNGS}
  COMMAND tarsel-icon ${TARSEL_ICON_DIR} ${TARSEL_ICON_SIZES}
  DEPENDS tarsel-icon COMMENT "Drawing the application icon" VERBATIM)
add_custom_target(tarsel-icons ALL DEPENDS ${TARSEL_ICON_PNGS})
install(DIRECTORY ${TARSEL_ICON_DIR}/ DESTINATION share/icons/hicolor FILES_MATCHING PATTERN "*.png")

# The Debian package. Beyond the libraries dpkg-shlibdeps finds, the app needs a Vulkan
# driver (lavapipe wherever no GPU driver serves) and some font for the system
# monospace fallback; it opens links with xdg-open and runs on Wayland with its plugin.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tarsel)
set(CPACK_PACKAGE_VENDOR Tarsel)
set(CPACK_PACKAGE_CONTACT "Tarsel <packages@tarsel.dev>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "see the AI coding agents at work on this computer")
set(CPACK_PACKAGE_DESCRIPTION "Tarsel is a desktop instrument for the AI coding agents that work on this
computer: a GPU-rendered landscape of their activity, a live state line, a
tray glyph, notifications, readings of the day and a log of runs. Its Core
observes the agents from their own session logs and serves what it saw over
loopback only.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE https://tarsel.dev/)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "mesa-vulkan-drivers | vulkan-icd, fonts-dejavu-core | fonts-freefont-ttf")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "mesa-vulkan-drivers, hicolor-icon-theme, xdg-utils")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "qt6-wayland")
include(CPack)

# The install test installs this build tree into a temporary prefix.
if(TARGET tarselapp_app_install_test)
  target_compile_definitions(tarselapp_app_install_test PRIVATE
    TARSEL_BUILD_DIR="${CMAKE_BINARY_DIR}" TARSEL_CMAKE="${CMAKE_COMMAND}")
  add_dependencies(tarselapp_app_install_test tarsel-icons field-view field_ffi bundle-fonts)
endif()
