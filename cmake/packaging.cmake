# The desktop installation: menu entry, icons, AppStream metadata, manual page, the resource
# folder (never the model), and the Debian package built from all that `cmake --install`
# places (scripts/package runs `cpack -G DEB`).
set(VELDARI_DATA_DIR ${PROJECT_SOURCE_DIR}/data)
set(veldari_desktop_id ${VELDARI_APPLICATION_ID})

install(FILES ${VELDARI_DATA_DIR}/${veldari_desktop_id}.desktop
        DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${VELDARI_DATA_DIR}/${veldari_desktop_id}.metainfo.xml
        DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)

# Icons: the drawn SVG, and PNGs rendered from it for menus that take fixed sizes. The PNGs
# are laid out as in the icon theme (build/icons/NxN/apps), which the window's icon bundle
# (src/shell) packages as it is.
set(icon_svg ${VELDARI_DATA_DIR}/icons/${veldari_desktop_id}.svg)
install(FILES ${icon_svg} DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
find_program(RSVG_CONVERT rsvg-convert REQUIRED)
set(icon_pngs)
foreach(size 48 128 256)
  set(png ${CMAKE_BINARY_DIR}/icons/${size}x${size}/apps/${veldari_desktop_id}.png)
  add_custom_command(
    OUTPUT ${png}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/icons/${size}x${size}/apps
    COMMAND ${RSVG_CONVERT} -w ${size} -h ${size} -o ${png} ${icon_svg}
    DEPENDS ${icon_svg}
    COMMENT "Rendering the ${size}x${size} icon"
    VERBATIM)
  list(APPEND icon_pngs ${png})
  install(FILES ${png} DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps)
endforeach()
add_custom_target(veldari_icons ALL DEPENDS ${icon_pngs})

# The manual page, made from the tool's own --help and --version with the sections in
# data/veldari-detect.h2m. A sanitizer build skips it: its leak report would end help2man's run.
if(NOT VELDARI_SANITIZE)
  find_program(HELP2MAN help2man REQUIRED)
  set(man_page ${CMAKE_BINARY_DIR}/man/veldari-detect.1)
  add_custom_command(
    OUTPUT ${man_page}.gz
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/man
    COMMAND ${HELP2MAN} --no-info --section=1 --include=${VELDARI_DATA_DIR}/veldari-detect.h2m
            --output=${man_page} $<TARGET_FILE:veldari-detect>
    COMMAND gzip -9nf ${man_page}
    DEPENDS veldari-detect ${VELDARI_DATA_DIR}/veldari-detect.h2m
    COMMENT "Writing the manual page of veldari-detect"
    VERBATIM)
  add_custom_target(veldari_man_page ALL DEPENDS ${man_page}.gz)
  install(FILES ${man_page}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endif()

# The resource folder is installed even when empty, so there is a documented place for the
# model; a model file dropped into the source tree's resources/ stays out of the install.
if(IS_DIRECTORY ${PROJECT_SOURCE_DIR}/resources)
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/resources/
          DESTINATION ${CMAKE_INSTALL_DATADIR}/veldari-detector/${VELDARI_RESOURCE_DIR_NAME}
          PATTERN "*.onnx" EXCLUDE)
else()
  install(DIRECTORY DESTINATION ${CMAKE_INSTALL_DATADIR}/veldari-detector/${VELDARI_RESOURCE_DIR_NAME})
endif()

# The Debian package: veldari-detector_<version>_amd64.deb, installed under /usr, its library
# dependencies computed by dpkg-shlibdeps.
set(CPACK_PACKAGE_NAME veldari-detector)
set(CPACK_PACKAGE_VENDOR "Orlavine")
set(CPACK_PACKAGE_CONTACT "Veldari Detector maintainers <maintainers@orlavine.io>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "find animals, people and vehicles in camera-trap photographs")
set(CPACK_PACKAGE_DESCRIPTION
    "Veldari Detector runs the MegaDetector v5a network through OpenCV over folders of JPEG and\nPNG camera-trap photographs and exports the results as CSV, JSON, MegaDetector batch\noutput or a folder of image copies selected by what was found. The package holds the\ndesktop application veldari-detector and the command-line tool veldari-detect. The model\nfile is not included: install it once with `veldari-detect install-model FILE`.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/package)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION science)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Beyond the libraries: veldari-slurm is a Python script and talks to a Slurm cluster.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "python3")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "slurm-client")
set(CPACK_GENERATOR DEB)
include(CPack)
