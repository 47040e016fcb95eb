# The murmel executable. On Linux `murmel` is a small launcher that links no toolkit (so that
# `murmel --toggle` reaches a running instance at once) and execs the window application,
# `murmel-app`, built beside it and installed in <prefix>/lib/murmel.
if(TARGET murmel_app AND TARGET murmel_host_page)
  if(WIN32)
    set(app_target murmel)
  else()
    set(app_target murmel-app)
  endif()
  add_executable(${app_target} ${CMAKE_SOURCE_DIR}/src/main.cpp)
  # host_tsan: ThreadSanitizer settings for the uninstrumented GTK/WebKit libraries (empty
  # otherwise).
  target_link_libraries(${app_target} PRIVATE murmel::app murmel::host_page murmel::host_tsan)
  if(WIN32)
    # A window program: no console window opens with it.
    set_target_properties(murmel PROPERTIES WIN32_EXECUTABLE ON)
  else()
    # Only the C++ runtime: no module library (they bring the toolkit, curl, OpenSSL along).
    add_executable(murmel ${CMAKE_SOURCE_DIR}/src/launcher_linux.cpp
                          ${CMAKE_SOURCE_DIR}/src/base/program_linux.cpp
                          ${CMAKE_SOURCE_DIR}/src/host/app_id.cpp
                          ${CMAKE_SOURCE_DIR}/src/host/instance_client_linux.cpp)
    target_include_directories(murmel PRIVATE ${CMAKE_SOURCE_DIR}/src)
    add_dependencies(murmel murmel-app)
  endif()
endif()
