# What an installed murmel consists of (make install, make deb): the program (a launcher), the
# window application and the speech engine in a private folder, the desktop launcher, the icons,
# the AppStream metainfo and the man page. Everything installed is listed in <prefix>/lib/murmel/installed-files, which is what
# make uninstall removes.
#
#   MURMEL_ENGINE_DIR  the folder holding whisper-cli and whisper-server to install with murmel
#                      (scripts/install passes the engine the setup built)
if(WIN32 OR NOT TARGET murmel)
  return()
endif()

set(MURMEL_ENGINE_DIR "" CACHE PATH "Folder holding whisper-cli and whisper-server to install with murmel")
set(MURMEL_APP_ID io.murmel.Murmel)
set(pkg ${CMAKE_SOURCE_DIR}/packaging)
set(gen ${CMAKE_BINARY_DIR}/packaging)
# The private folder: <prefix>/lib/murmel, also where the program looks for its engine.
set(engine_dest lib/murmel)

# Generated at build time by the murmel_desktop_files target (not part of the default build, so
# that building the program never needs the tools): PNG icons from the SVG, the gzipped man page.
set(icon_sizes 16 22 24 32 48 64 128 256 512)
find_program(MURMEL_RSVG_CONVERT rsvg-convert)
find_program(MURMEL_GZIP gzip)
set(generated "")
foreach(size IN LISTS icon_sizes)
  set(png ${gen}/icons/${size}x${size}/murmel.png)
  add_custom_command(OUTPUT ${png}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${gen}/icons/${size}x${size}
    COMMAND ${MURMEL_RSVG_CONVERT} --width ${size} --height ${size} --output ${png} ${pkg}/murmel.svg
    DEPENDS ${pkg}/murmel.svg
    COMMENT "Icon ${size}x${size}")
  list(APPEND generated ${png})
endforeach()
add_custom_command(OUTPUT ${gen}/murmel.1.gz
  COMMAND ${CMAKE_COMMAND} -E make_directory ${gen}
  COMMAND ${MURMEL_GZIP} -9n -c ${pkg}/murmel.1 > ${gen}/murmel.1.gz
  DEPENDS ${pkg}/murmel.1
  COMMENT "Man page")
list(APPEND generated ${gen}/murmel.1.gz)
add_custom_target(murmel_desktop_files DEPENDS ${generated})

# Every installed file, relative to the prefix, in one list: the rules below and the manifest.
set(installed bin/murmel ${engine_dest}/murmel-app)
install(TARGETS murmel RUNTIME DESTINATION bin)
# The window application the launcher `murmel` starts.
install(TARGETS murmel-app RUNTIME DESTINATION ${engine_dest})
if(MURMEL_ENGINE_DIR)
  foreach(program whisper-cli whisper-server)
    install(PROGRAMS ${MURMEL_ENGINE_DIR}/${program} DESTINATION ${engine_dest})
    list(APPEND installed ${engine_dest}/${program})
    # cmake --install --strip strips the program's target itself; the engine is installed as files.
    install(CODE "
      if(CMAKE_INSTALL_DO_STRIP)
        execute_process(COMMAND \"${CMAKE_STRIP}\" --strip-unneeded
          \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${engine_dest}/${program}\" RESULT_VARIABLE rc)
        if(NOT rc EQUAL 0)
          message(FATAL_ERROR \"strip ${program} failed\")
        endif()
      endif()")
  endforeach()
else()
  message(STATUS "MURMEL_ENGINE_DIR is not set: an install holds no speech engine (scripts/install sets it)")
endif()
install(FILES ${pkg}/${MURMEL_APP_ID}.desktop DESTINATION share/applications)
install(FILES ${pkg}/${MURMEL_APP_ID}.metainfo.xml DESTINATION share/metainfo)
install(FILES ${pkg}/murmel.svg DESTINATION share/icons/hicolor/scalable/apps)
list(APPEND installed share/applications/${MURMEL_APP_ID}.desktop
     share/metainfo/${MURMEL_APP_ID}.metainfo.xml share/icons/hicolor/scalable/apps/murmel.svg)
foreach(size IN LISTS icon_sizes)
  install(FILES ${gen}/icons/${size}x${size}/murmel.png DESTINATION share/icons/hicolor/${size}x${size}/apps)
  list(APPEND installed share/icons/hicolor/${size}x${size}/apps/murmel.png)
endforeach()
install(FILES ${gen}/murmel.1.gz DESTINATION share/man/man1)
list(APPEND installed share/man/man1/murmel.1.gz)

list(APPEND installed ${engine_dest}/installed-files)
list(JOIN installed "\n" manifest)
file(WRITE ${gen}/installed-files "${manifest}\n")
install(FILES ${gen}/installed-files DESTINATION ${engine_dest})
