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
    # Linked statically (as a position-independent executable): the dynamic loader's work for
    # the C++ runtime and libc was most of a --toggle hand-over (11-20 ms of 13-21 at load 10;
    # 2-5 ms static). The sanitizers' runtimes cannot be linked statically.
    if(MURMEL_SANITIZE STREQUAL "")
      set_target_properties(murmel PROPERTIES POSITION_INDEPENDENT_CODE ON)
      target_link_options(murmel PRIVATE -static-pie)
    endif()
  endif()
endif()
