# Libraries of the Windows cross build, which Debian does not ship for mingw-w64.

# Windows 10 APIs; UTF-16 ("W") entry points everywhere.
add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00 UNICODE _UNICODE NOMINMAX WIN32_LEAN_AND_MEAN
                        _POSIX_THREAD_SAFE_FUNCTIONS)

# Release at -O2 as the Linux release: GCC 12 at -O3 reports false -Wrestrict and
# -Wmaybe-uninitialized warnings inside libstdc++'s string and variant code.
set(CMAKE_C_FLAGS_RELEASE "-O2 -DNDEBUG")
set(CMAKE_CXX_FLAGS_RELEASE "-O2 -DNDEBUG")

# The engine and the wine prefix live in the cache that scripts/windows fills.
set(MURMEL_SCRIPTS ${CMAKE_SOURCE_DIR}/scripts)

# SQLite: the amalgamation pinned by windows/deps (scripts/windows sqlite-dir installs it).
set(MURMEL_SQLITE_DIR "" CACHE PATH "Folder holding sqlite3.c and sqlite3.h (default: the pinned one)")
if(NOT MURMEL_SQLITE_DIR)
  execute_process(COMMAND ${MURMEL_SCRIPTS}/windows sqlite-dir
                  OUTPUT_VARIABLE _sqlite_dir OUTPUT_STRIP_TRAILING_WHITESPACE
                  RESULT_VARIABLE _sqlite_rc)
  if(NOT _sqlite_rc EQUAL 0)
    message(FATAL_ERROR "scripts/windows sqlite-dir failed: the SQLite amalgamation is missing")
  endif()
  set(MURMEL_SQLITE_DIR ${_sqlite_dir} CACHE PATH "" FORCE)
endif()
add_library(murmel_sqlite3 STATIC ${MURMEL_SQLITE_DIR}/sqlite3.c)
target_include_directories(murmel_sqlite3 SYSTEM PUBLIC ${MURMEL_SQLITE_DIR})
target_compile_definitions(murmel_sqlite3 PUBLIC SQLITE_THREADSAFE=1
  PRIVATE SQLITE_DQS=0 SQLITE_DEFAULT_MEMSTATUS=0 SQLITE_OMIT_LOAD_EXTENSION SQLITE_DEFAULT_WAL_SYNCHRONOUS=1)
target_compile_options(murmel_sqlite3 PRIVATE -w)
add_library(SQLite::SQLite3 ALIAS murmel_sqlite3)

# nlohmann-json is header-only: the host's headers through a folder of their own (never the
# whole of /usr/include, which holds glibc's headers).
set(_json_root ${CMAKE_BINARY_DIR}/nlohmann-include)
file(MAKE_DIRECTORY ${_json_root})
if(NOT EXISTS ${_json_root}/nlohmann)
  file(CREATE_LINK /usr/include/nlohmann ${_json_root}/nlohmann SYMBOLIC)
endif()
include_directories(SYSTEM ${_json_root})
add_library(nlohmann_json INTERFACE)
target_include_directories(nlohmann_json SYSTEM INTERFACE ${_json_root})
add_library(nlohmann_json::nlohmann_json ALIAS nlohmann_json)
set(nlohmann_json_FOUND TRUE)

# GoogleTest from Debian's source package.
if(MURMEL_TESTS)
  set(gtest_force_shared_crt OFF CACHE BOOL "" FORCE)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(_gtest_src /usr/src/googletest)
  if(NOT EXISTS ${_gtest_src}/CMakeLists.txt)
    message(FATAL_ERROR "GoogleTest sources are missing at ${_gtest_src} (Debian package googletest)")
  endif()
  add_subdirectory(${_gtest_src} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
  foreach(t gtest gmock gtest_main gmock_main)
    target_compile_options(${t} PRIVATE -w)
    if(NOT TARGET GTest::${t})
      add_library(GTest::${t} ALIAS ${t})
    endif()
  endforeach()
endif()

# find_package(nlohmann_json) in the modules finds the target above.
set(_json_cfg ${CMAKE_BINARY_DIR}/nlohmann-config)
file(WRITE ${_json_cfg}/nlohmann_jsonConfig.cmake "# The target is defined by cmake/windows.cmake.\n")
set(nlohmann_json_DIR ${_json_cfg} CACHE PATH "" FORCE)
