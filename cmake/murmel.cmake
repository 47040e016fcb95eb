# Helpers shared by every module's CMakeLists.txt.

# murmel_module(NAME SOURCES ... [LINUX ...] [WINDOWS ...] [DEPS ...] [PKG ...] [WINDOWS_LIBS ...])
# A static library murmel_<name> (alias murmel::<name>) with src/ as its include root, so that
# modules include each other as "store/store.h". Platform files are picked by the target OS.
# PKG names pkg-config packages of the Linux build; WINDOWS_LIBS the system libraries (ole32,
# winhttp, ...) of the Windows build.
function(murmel_module name)
  cmake_parse_arguments(M "" "" "SOURCES;LINUX;WINDOWS;DEPS;PKG;WINDOWS_LIBS" ${ARGN})
  set(srcs ${M_SOURCES})
  if(WIN32)
    list(APPEND srcs ${M_WINDOWS})
  else()
    list(APPEND srcs ${M_LINUX})
  endif()
  add_library(murmel_${name} STATIC ${srcs})
  add_library(murmel::${name} ALIAS murmel_${name})
  target_include_directories(murmel_${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(murmel_${name} PUBLIC ${M_DEPS} Threads::Threads)
  if(WIN32)
    target_link_libraries(murmel_${name} PUBLIC ${M_WINDOWS_LIBS})
    return()
  endif()
  foreach(p IN LISTS M_PKG)
    string(MAKE_C_IDENTIFIER "${p}" pid)
    if(NOT TARGET PkgConfig::${pid})
      pkg_check_modules(${pid} REQUIRED IMPORTED_TARGET GLOBAL ${p})
    endif()
    target_link_libraries(murmel_${name} PUBLIC PkgConfig::${pid})
  endforeach()
endfunction()

# murmel_test(NAME SOURCES ... [DEPS ...] [LABELS ...] [ENV ...] [TIMEOUT s] [DESKTOP])
# A case of a shared suite that cannot run on Windows skips itself there (GTEST_SKIP) and says why.
# DESKTOP: the Windows program sends keys or uses the clipboard or the foreground window of the
# wine desktop that every program of the suite shares, so no two such programs run at once.
# One GoogleTest executable, registered with CTest test by test. Labels: unit (default),
# integration (needs real programs: ffmpeg, the engine, a sound or X server).
function(murmel_test name)
  cmake_parse_arguments(T "DESKTOP" "TIMEOUT" "SOURCES;DEPS;LABELS;ENV" ${ARGN})
  if(NOT T_LABELS)
    set(T_LABELS unit)
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  if(WIN32 AND T_LABELS STREQUAL "unit" AND NOT T_DESKTOP)
    murmel_windows_unit_suite(${name} TIMEOUT ${T_TIMEOUT} SOURCES ${T_SOURCES} DEPS ${T_DEPS} ENV ${T_ENV})
    return()
  endif()
  add_executable(${name} ${T_SOURCES})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${T_DEPS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  if(WIN32)
    # Windows test programs run under wine (the toolchain's emulator), one CTest test per
    # program: starting a wine process costs seconds, so each program runs all its cases at once
    # (GoogleTest's output names every failed case, and the case a hung program was in: CTest
    # shows the output of a failed program only).
    list(APPEND T_LABELS windows)
    target_compile_options(${name} PRIVATE -include ${CMAKE_SOURCE_DIR}/tests/support/win/posix_compat.h)
    add_test(NAME ${name} COMMAND ${name})
    set_tests_properties(${name} PROPERTIES
      LABELS "${T_LABELS}" TIMEOUT ${T_TIMEOUT} ENVIRONMENT "${T_ENV}")
    if(T_DESKTOP)
      set_tests_properties(${name} PROPERTIES RESOURCE_LOCK wine_desktop)
    endif()
    return()
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS "${T_LABELS}" TIMEOUT ${T_TIMEOUT} ENVIRONMENT "${T_ENV}")
endfunction()

# The Windows build's unit suites (the shared suites labelled only "unit") are linked into one
# program, unit_suites, run as one CTest test: each static mingw link costs tens of seconds on a
# busy machine, and a wine process seconds to start. Each suite is an object library of its own
# name, so that a module's CMakeLists can still add definitions or dependencies to it. Every test
# file keeps its cases in an anonymous namespace; a case name used twice fails the link.
function(murmel_windows_unit_suite name)
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;DEPS;ENV" ${ARGN})
  add_library(${name} OBJECT ${T_SOURCES})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${T_DEPS} GTest::gtest GTest::gmock Threads::Threads)
  target_compile_options(${name} PRIVATE -include ${CMAKE_SOURCE_DIR}/tests/support/win/posix_compat.h)
  set_property(GLOBAL APPEND PROPERTY murmel_unit_suites ${name})
  set_property(GLOBAL APPEND PROPERTY murmel_unit_suites_env ${T_ENV})
  # The group's time-out: the longest of its suites' plus 20 s for each further suite (unit
  # suites take a second or two each; the time-out is there for a hung case).
  get_property(timeout GLOBAL PROPERTY murmel_unit_suites_timeout)
  if(NOT timeout)
    set(timeout ${T_TIMEOUT})
    # The program and its test are made once every suite is known, at the end of the top folder.
    cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL murmel_windows_unit_suites_program)
  elseif(T_TIMEOUT GREATER timeout)
    math(EXPR timeout "${T_TIMEOUT} + 20")
  else()
    math(EXPR timeout "${timeout} + 20")
  endif()
  set_property(GLOBAL PROPERTY murmel_unit_suites_timeout ${timeout})
endfunction()

function(murmel_windows_unit_suites_program)
  get_property(suites GLOBAL PROPERTY murmel_unit_suites)
  get_property(env GLOBAL PROPERTY murmel_unit_suites_env)
  get_property(timeout GLOBAL PROPERTY murmel_unit_suites_timeout)
  add_executable(unit_suites)
  target_link_libraries(unit_suites PRIVATE ${suites} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  add_test(NAME unit_suites COMMAND unit_suites)
  set_tests_properties(unit_suites PROPERTIES LABELS "unit;windows" TIMEOUT ${timeout} ENVIRONMENT "${env}")
endfunction()

# murmel_bench(NAME SOURCES ... [DEPS ...]): a benchmark executable (not run by CTest; run by
# scripts/bench, which builds them all through the bench_all target). Each links Google
# Benchmark and the figure reporter of bench/support (report.h).
function(murmel_bench name)
  cmake_parse_arguments(B "" "" "SOURCES;DEPS" ${ARGN})
  if(NOT TARGET murmel_benchreport)
    find_package(nlohmann_json REQUIRED)
    add_library(murmel_benchreport STATIC ${CMAKE_SOURCE_DIR}/bench/support/report.cpp)
    target_include_directories(murmel_benchreport PUBLIC ${CMAKE_SOURCE_DIR}/bench)
    target_link_libraries(murmel_benchreport PRIVATE nlohmann_json::nlohmann_json)
    add_custom_target(bench_all)
  endif()
  add_executable(${name} ${B_SOURCES})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/bench)
  target_link_libraries(${name} PRIVATE ${B_DEPS} murmel_benchreport benchmark::benchmark Threads::Threads)
  add_dependencies(bench_all ${name})
endfunction()

# murmel_fuzz(NAME SOURCES ... [DEPS ...] [CORPUS dir]): a libFuzzer target, run by CTest.
# The run length is read when the tests run, not when CMake configures: MURMEL_FUZZ_SECONDS in
# CTest's environment (default 20 s), with the CTest time-out following it. The test is declared
# by a small script CTest includes each time it reads the tests of this folder.
function(murmel_fuzz name)
  cmake_parse_arguments(F "" "CORPUS" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${F_SOURCES})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/src)
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_libraries(${name} PRIVATE ${F_DEPS})
  # Inputs found by earlier runs stay in the build tree; the seeds in the source tree are read only.
  set(corpus ${CMAKE_CURRENT_BINARY_DIR}/${name}_corpus)
  file(MAKE_DIRECTORY ${corpus})
  set(seeds "")
  if(F_CORPUS)
    set(seeds "[==[${F_CORPUS}]==]")
  endif()
  if(NOT TARGET fuzz_all)
    add_custom_target(fuzz_all)
  endif()
  add_dependencies(fuzz_all ${name})
  set(script ${CMAKE_CURRENT_BINARY_DIR}/${name}_test.cmake)
  file(GENERATE OUTPUT ${script} CONTENT "\
set(seconds \"\$ENV{MURMEL_FUZZ_SECONDS}\")
if(seconds STREQUAL \"\")
  set(seconds 20)
elseif(NOT seconds MATCHES \"^[1-9][0-9]*$\")
  message(WARNING \"MURMEL_FUZZ_SECONDS must be a whole number of seconds, not '\${seconds}'; running 20 s\")
  set(seconds 20)
endif()
# Time for loading the corpus and the final statistics on top of the run itself.
math(EXPR timeout \"\${seconds} + 60 + \${seconds} / 10\")
add_test([==[${name}]==] [==[$<TARGET_FILE:${name}>]==] -max_total_time=\${seconds} -timeout=10
         -rss_limit_mb=2048 -print_final_stats=1 [==[${corpus}]==] ${seeds})
set_tests_properties([==[${name}]==] PROPERTIES LABELS fuzz TIMEOUT \${timeout})
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${script})
endfunction()
