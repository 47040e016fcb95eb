# The murmel executable.
if(TARGET murmel_app AND TARGET murmel_host_page)
  add_executable(murmel ${CMAKE_SOURCE_DIR}/src/main.cpp)
  # host_tsan: ThreadSanitizer settings for the uninstrumented GTK/WebKit libraries (empty
  # otherwise).
  target_link_libraries(murmel PRIVATE murmel::app murmel::host_page murmel::host_tsan)
  if(WIN32)
    # A window program: no console window opens with it.
    set_target_properties(murmel PROPERTIES WIN32_EXECUTABLE ON)
  endif()
endif()
