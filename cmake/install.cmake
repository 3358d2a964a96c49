# Installation and the Debian package. The program lives in lib/vellora with
# its runtime/ folder and software notices beside it, since it finds both
# next to its own executable; bin/vellora links there. velloractl needs
# neither and goes straight into bin.

set(vellora_private lib/vellora)
set(vellora_install_src ${PROJECT_SOURCE_DIR}/desktop/install)
set(vellora_install_gen ${CMAKE_BINARY_DIR}/install-files)

install(TARGETS vellora RUNTIME DESTINATION ${vellora_private})
install(FILES ${CMAKE_BINARY_DIR}/desktop/THIRD_PARTY_NOTICES.txt DESTINATION ${vellora_private})
install(FILES ${CMAKE_BINARY_DIR}/desktop/runtime/libonnxruntime.so.1
        DESTINATION ${vellora_private}/runtime)
install(CODE "
  file(MAKE_DIRECTORY \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/bin\")
  file(CREATE_LINK ../${vellora_private}/vellora \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/bin/vellora\" SYMBOLIC)")
install(TARGETS velloractl RUNTIME DESTINATION bin)

install(FILES ${PROJECT_SOURCE_DIR}/desktop/app.vellora.Vellora.desktop DESTINATION share/applications)
install(FILES ${vellora_install_src}/icons/app.vellora.Vellora.svg
        DESTINATION share/icons/hicolor/scalable/apps)
foreach(size 16 24 32 48 64 128 256 512)
  install(FILES ${vellora_install_src}/icons/app.vellora.Vellora-${size}.png
          DESTINATION share/icons/hicolor/${size}x${size}/apps RENAME app.vellora.Vellora.png)
endforeach()
configure_file(${vellora_install_src}/app.vellora.Vellora.metainfo.xml
               ${vellora_install_gen}/app.vellora.Vellora.metainfo.xml @ONLY)
install(FILES ${vellora_install_gen}/app.vellora.Vellora.metainfo.xml DESTINATION share/metainfo)
install(FILES ${vellora_install_src}/velloractl.bash-completion
        DESTINATION share/bash-completion/completions RENAME velloractl)

if(TARGET vellora-search-provider)
  install(TARGETS vellora-search-provider RUNTIME DESTINATION ${vellora_private})
  # The bus starts the provider by its absolute path, known only when the
  # prefix is (a package installs under another prefix than the build's).
  install(CODE "
    set(VELLORA_SEARCH_PROVIDER_PATH \"\${CMAKE_INSTALL_PREFIX}/${vellora_private}/vellora-search-provider\")
    configure_file(\"${vellora_install_src}/app.vellora.Vellora.SearchProvider.service.in\"
                   \"${vellora_install_gen}/app.vellora.Vellora.SearchProvider.service\" @ONLY)")
  install(FILES ${vellora_install_gen}/app.vellora.Vellora.SearchProvider.service
          DESTINATION share/dbus-1/services)
  install(FILES ${vellora_install_src}/app.vellora.Vellora.search-provider.ini
          DESTINATION share/gnome-shell/search-providers)
endif()

# Debian wants the copyright and a compressed changelog under doc/.
configure_file(${vellora_install_src}/changelog ${vellora_install_gen}/changelog @ONLY)
install(CODE "
  execute_process(COMMAND gzip -9nf \"${vellora_install_gen}/changelog\" -c
                  OUTPUT_FILE \"${vellora_install_gen}/changelog.gz\" COMMAND_ERROR_IS_FATAL ANY)")
install(FILES ${vellora_install_gen}/changelog.gz ${vellora_install_src}/copyright
        DESTINATION share/doc/vellora)
install(FILES ${vellora_install_src}/lintian-overrides DESTINATION share/lintian/overrides
        RENAME vellora)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vellora)
set(CPACK_PACKAGE_VENDOR Vellora)
set(CPACK_PACKAGE_CONTACT "Vellora <packages@vellora.app>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "photo organiser that sorts photos by what they show")
# The long description; CPack puts the summary above it.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "Vellora keeps a catalog of the photos in your folders and sorts them into\ncategories described in words and example images, with a vision model that\nruns on your own computer. It offers semantic search, tags with text\nrecognition, duplicate detection, albums and statistics.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION graphics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE https://vellora.app)
# The shared libraries the programs link, as Debian package names.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "tesseract-ocr, tesseract-ocr-eng")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "gnome-shell")
include(CPack)

if(VELLORA_TESTS)
  # The installed layout, the desktop entry and metainfo validators, the
  # installed program away from the build, and lintian on the package.
  add_test(NAME install_and_package
           COMMAND /usr/bin/python3 ${PROJECT_SOURCE_DIR}/tests/install_test.py ${CMAKE_BINARY_DIR})
  # It builds and installs the whole program: a test of the normal tree only.
  set_tests_properties(install_and_package PROPERTIES TIMEOUT 300 LABELS page)
endif()
