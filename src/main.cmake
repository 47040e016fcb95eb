# The murmel executable.
if(TARGET murmel_app AND TARGET murmel_host_page)
  add_executable(murmel ${CMAKE_SOURCE_DIR}/src/main.cpp)
  # host_tsan: ThreadSanitizer settings for the uninstrumented GTK/WebKit libraries (empty
  # otherwise).
  target_link_libraries(murmel PRIVATE murmel::app murmel::host_page murmel::host_tsan)
endif()
