# The installation and the two Debian packages built from it (scripts/package runs
# `cpack -G DEB`), split as Debian splits such tools:
#   veldari-detect    (component detect): veldari-detect, its worker, veldari-slurm, their
#                     manual pages, the resource folder, the documents; no GTK or WebKit, so a
#                     headless machine installs it alone;
#   veldari-detector  (component desktop): the desktop application, its menu entry, icons,
#                     AppStream metadata and manual page; depends on veldari-detect.
# Each package has its copyright file (the desktop one lists every npm package the page
# bundles, written at build time from the lock file) and the changelog in Debian's form. Every
# install() names its component; the library dependencies come from dpkg-shlibdeps.
set(VELDARI_DATA_DIR ${PROJECT_SOURCE_DIR}/data)
set(veldari_desktop_id ${VELDARI_APPLICATION_ID})
set(veldari_desktop_built OFF)
if(TARGET veldari-detector)
  set(veldari_desktop_built ON)
endif()

# The changelog names the version being packaged: it must be the project's.
find_program(DPKG_PARSECHANGELOG dpkg-parsechangelog REQUIRED)
set(veldari_changelog ${VELDARI_DATA_DIR}/changelog)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${veldari_changelog})
foreach(field Version Timestamp)
  execute_process(COMMAND ${DPKG_PARSECHANGELOG} -l ${veldari_changelog} -S ${field}
                  OUTPUT_VARIABLE changelog_${field} OUTPUT_STRIP_TRAILING_WHITESPACE
                  COMMAND_ERROR_IS_FATAL ANY)
endforeach()
if(NOT changelog_Version STREQUAL PROJECT_VERSION)
  message(FATAL_ERROR "data/changelog's latest entry is ${changelog_Version}, the project is "
                      "${PROJECT_VERSION}: add an entry for ${PROJECT_VERSION}")
endif()
# The manual pages carry the date of that entry, so that they are the same at every build.
execute_process(COMMAND date -u -d @${changelog_Timestamp} "+%B %Y"
                OUTPUT_VARIABLE VELDARI_MAN_DATE OUTPUT_STRIP_TRAILING_WHITESPACE
                COMMAND_ERROR_IS_FATAL ANY)

set(veldari_doc ${CMAKE_BINARY_DIR}/doc)
set(veldari_generated_docs)
# veldari_gzip(SOURCE OUTPUT COMMENT): OUTPUT is SOURCE compressed as Debian compresses
# documents (gzip -9n: no name or time stamp inside).
function(veldari_gzip source output comment)
  add_custom_command(
    OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${veldari_doc}
    COMMAND sh -c "gzip -9nc \"$0\" > \"$1\"" ${source} ${output}
    DEPENDS ${source}
    COMMENT "${comment}"
    VERBATIM)
  set(veldari_generated_docs ${veldari_generated_docs} ${output} PARENT_SCOPE)
endfunction()

# --- veldari-detect -------------------------------------------------------------------------

# The manual pages, made from the programs' own --help with the sections in data/*.h2m. A
# sanitizer build skips veldari-detect's: its leak report would end help2man's run.
find_program(HELP2MAN help2man REQUIRED)
set(veldari_man ${CMAKE_BINARY_DIR}/man)
set(veldari_man_pages)
function(veldari_help2man program command)
  set(page ${veldari_man}/${program}.1)
  add_custom_command(
    OUTPUT ${page}.gz
    COMMAND ${CMAKE_COMMAND} -E make_directory ${veldari_man}
    COMMAND ${CMAKE_COMMAND} -E env SOURCE_DATE_EPOCH=${changelog_Timestamp}
            ${HELP2MAN} --no-info --section=1 --version-string=${PROJECT_VERSION}
            --include=${VELDARI_DATA_DIR}/${program}.h2m --output=${page} ${command}
    COMMAND gzip -9nf ${page}
    DEPENDS ${ARGN} ${VELDARI_DATA_DIR}/${program}.h2m ${veldari_changelog}
    COMMENT "Writing the manual page of ${program}"
    VERBATIM)
  set(veldari_man_pages ${veldari_man_pages} ${page}.gz PARENT_SCOPE)
endfunction()
if(NOT VELDARI_SANITIZE)
  veldari_help2man(veldari-detect $<TARGET_FILE:veldari-detect> veldari-detect)
endif()
veldari_help2man(veldari-slurm ${PROJECT_SOURCE_DIR}/scripts/slurm-run
                 ${PROJECT_SOURCE_DIR}/scripts/slurm-run)
install(FILES ${veldari_man_pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT detect)

# The resource folder, the place for a model every user of the machine finds (never the
# model itself: a model file dropped into the source tree's resources/ stays out).
set(veldari_resources ${CMAKE_INSTALL_DATADIR}/veldari-detector/${VELDARI_RESOURCE_DIR_NAME})
if(IS_DIRECTORY ${PROJECT_SOURCE_DIR}/resources)
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/resources/ DESTINATION ${veldari_resources}
          COMPONENT detect PATTERN "*.onnx" EXCLUDE)
else()
  install(DIRECTORY DESTINATION ${veldari_resources} COMPONENT detect)
endif()

# Documents, the changelog and the copyright files.
set(veldari_detect_docs)
foreach(doc README.md docs/long_runs.md docs/scoring.md docs/cluster.md)
  get_filename_component(name ${doc} NAME)
  veldari_gzip(${PROJECT_SOURCE_DIR}/${doc} ${veldari_doc}/${name}.gz "Compressing ${doc}")
  list(APPEND veldari_detect_docs ${veldari_doc}/${name}.gz)
endforeach()
veldari_gzip(${veldari_changelog} ${veldari_doc}/changelog.gz "Compressing the changelog")

set(veldari_copyright_sources ${VELDARI_DATA_DIR}/make_copyright.py ${PROJECT_SOURCE_DIR}/LICENSE)
file(GLOB veldari_license_texts CONFIGURE_DEPENDS ${VELDARI_DATA_DIR}/licenses/*)
list(APPEND veldari_copyright_sources ${veldari_license_texts})
add_custom_command(
  OUTPUT ${veldari_doc}/veldari-detect/copyright
  COMMAND ${CMAKE_COMMAND} -E make_directory ${veldari_doc}/veldari-detect
  COMMAND /usr/bin/python3 ${VELDARI_DATA_DIR}/make_copyright.py --source ${PROJECT_SOURCE_DIR}
          --out ${veldari_doc}/veldari-detect/copyright
  DEPENDS ${veldari_copyright_sources}
  COMMENT "Writing the copyright file of veldari-detect"
  VERBATIM)
list(APPEND veldari_generated_docs ${veldari_doc}/veldari-detect/copyright)
install(FILES ${veldari_detect_docs} ${veldari_doc}/changelog.gz
              ${veldari_doc}/veldari-detect/copyright
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/veldari-detect COMPONENT detect)
# What lintian reports that is no fault, each with its reason (data/lintian/).
install(FILES ${VELDARI_DATA_DIR}/lintian/veldari-detect
        DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides COMPONENT detect)

# --- veldari-detector -----------------------------------------------------------------------

if(veldari_desktop_built)
  install(FILES ${VELDARI_DATA_DIR}/${veldari_desktop_id}.desktop
          DESTINATION ${CMAKE_INSTALL_DATADIR}/applications COMPONENT desktop)
  install(FILES ${VELDARI_DATA_DIR}/${veldari_desktop_id}.metainfo.xml
          DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo COMPONENT desktop)
  install(FILES ${VELDARI_DATA_DIR}/icons/${veldari_desktop_id}.svg
          DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps COMPONENT desktop)

  configure_file(${VELDARI_DATA_DIR}/veldari-detector.1.in ${veldari_man}/veldari-detector.1
                 @ONLY)
  veldari_gzip(${veldari_man}/veldari-detector.1 ${veldari_man}/veldari-detector.1.gz
               "Compressing the manual page of veldari-detector")
  install(FILES ${veldari_man}/veldari-detector.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
          COMPONENT desktop)

  # The page's npm packages: the lock file and node_modules as `npm ci` (target veldari_ui)
  # left them, and the icon sets the page's sources import.
  file(GLOB_RECURSE veldari_page_sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/ui/src/*)
  add_custom_command(
    OUTPUT ${veldari_doc}/veldari-detector/copyright
    COMMAND ${CMAKE_COMMAND} -E make_directory ${veldari_doc}/veldari-detector
    COMMAND /usr/bin/python3 ${VELDARI_DATA_DIR}/make_copyright.py --page
            --source ${PROJECT_SOURCE_DIR} --out ${veldari_doc}/veldari-detector/copyright
    DEPENDS ${veldari_copyright_sources} ${PROJECT_SOURCE_DIR}/ui/package-lock.json
            ${PROJECT_SOURCE_DIR}/ui/node_modules/.installed-lock ${veldari_page_sources}
    COMMENT "Writing the copyright file of veldari-detector"
    VERBATIM)
  list(APPEND veldari_generated_docs ${veldari_doc}/veldari-detector/copyright)
  install(FILES ${veldari_doc}/changelog.gz ${veldari_doc}/veldari-detector/copyright
          DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/veldari-detector COMPONENT desktop)
  install(FILES ${VELDARI_DATA_DIR}/lintian/veldari-detector
          DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides COMPONENT desktop)
endif()

# Icons: the drawn SVG, and PNGs rendered from it for menus that take fixed sizes. The PNGs
# are laid out as in the icon theme (build/icons/NxN/apps), which the window's icon bundle
# (src/shell) packages as it is.
set(icon_svg ${VELDARI_DATA_DIR}/icons/${veldari_desktop_id}.svg)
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
  if(veldari_desktop_built)
    install(FILES ${png} DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps
            COMPONENT desktop)
  endif()
endforeach()
add_custom_target(veldari_icons ALL DEPENDS ${icon_pngs})
add_custom_target(veldari_package_files ALL DEPENDS ${veldari_man_pages} ${veldari_generated_docs})
if(veldari_desktop_built)
  add_dependencies(veldari_package_files veldari_ui)
endif()

# Every installed file belongs to one of the two packages.
get_cmake_property(veldari_components COMPONENTS)
list(REMOVE_ITEM veldari_components detect desktop)
if(veldari_components)
  message(FATAL_ERROR "install() without COMPONENT detect or desktop: ${veldari_components} "
                      "(cmake/packaging.cmake)")
endif()

# --- the packages ---------------------------------------------------------------------------

set(CPACK_PACKAGE_NAME veldari-detector)
set(CPACK_PACKAGE_VENDOR "Orlavine")
set(CPACK_PACKAGE_CONTACT "Veldari Detector maintainers <maintainers@orlavine.io>")
set(CPACK_PACKAGE_HOMEPAGE_URL "https://orlavine.io/veldari-detector")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/package)
set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL detect)
if(veldari_desktop_built)
  list(APPEND CPACK_COMPONENTS_ALL desktop)
endif()
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION science)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The programs stripped as Debian strips them (dh_strip): no symbols, no .comment or .note.
set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/strip_package.cmake)

set(CPACK_DEBIAN_DETECT_PACKAGE_NAME veldari-detect)
# Beyond the libraries: veldari-slurm is a Python script and talks to a Slurm cluster.
set(CPACK_DEBIAN_DETECT_PACKAGE_DEPENDS "python3")
set(CPACK_DEBIAN_DETECT_PACKAGE_SUGGESTS "slurm-client")
set(CPACK_DEBIAN_DETECT_DESCRIPTION
    "find animals, people and vehicles in camera-trap photographs
veldari-detect runs the MegaDetector v5a network through OpenCV over
folders of JPEG and PNG camera-trap photographs and writes the results as
CSV, JSON, the MegaDetector batch output format or a folder of image
copies selected by what was found. Long runs keep checkpoints and go on
after an interruption; veldari-slurm runs a folder as shards of a Slurm
array job and merges them into the files of a single run.

This package holds the command-line programs alone, for servers and
cluster nodes without a desktop. The model file is not included: install
it once with `veldari-detect install-model FILE`.")

set(CPACK_DEBIAN_DESKTOP_PACKAGE_NAME veldari-detector)
set(CPACK_DEBIAN_DESKTOP_PACKAGE_DEPENDS "veldari-detect (= ${PROJECT_VERSION})")
set(CPACK_DEBIAN_DESKTOP_DESCRIPTION
    "desktop application finding animals in camera-trap photographs
Veldari Detector runs the MegaDetector v5a network over a folder of JPEG
and PNG camera-trap photographs, shows the progress with the time left,
lets the photographs be reviewed with their boxes, and exports the results
as CSV, JSON, the MegaDetector batch output format or a folder of image
copies selected by what was found.

This package holds the desktop application; the command-line tool is in
veldari-detect.")
include(CPack)
