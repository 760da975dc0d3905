# Every layer is a static library of all the sources in its folder, so adding a
# module needs no edit here.
# Paths under dir named in EXCLUDE (a sub-folder "model/", a file "main.cpp")
# belong to another target and are left out.
function(cg_add_library name dir)
  cmake_parse_arguments(arg "" "" "EXCLUDE" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${dir}/*.cpp)
  foreach(sub ${arg_EXCLUDE})
    list(FILTER srcs EXCLUDE REGEX "^${CMAKE_SOURCE_DIR}/${dir}/${sub}")
  endforeach()
  if(NOT srcs)
    # An empty layer still links: it carries its dependencies.
    set(srcs ${CMAKE_SOURCE_DIR}/cmake/empty.cpp)
  endif()
  add_library(${name} STATIC ${srcs})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR})
endfunction()

# Test programs: one per test folder and label. Files named *_oracle_test.cpp
# need an outside program (ffmpeg, dcraw, ...) and are labelled "oracle", files
# named *_gui_test.cpp are labelled "gui", the rest "unit".
function(cg_add_tests)
  file(GLOB_RECURSE all CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/*_test.cpp)
  set(groups "")
  foreach(src ${all})
    file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR}/tests ${src})
    get_filename_component(reldir ${rel} DIRECTORY)
    if(CG_CORE_ONLY AND reldir MATCHES "^app")
      continue()
    endif()
    if(NOT rel MATCHES "${CG_TEST_SOURCES}")
      continue()
    endif()
    if(src MATCHES "_oracle_test\\.cpp$")
      set(label oracle)
    elseif(src MATCHES "_gui_test\\.cpp$")
      set(label gui)
    else()
      set(label unit)
    endif()
    string(REPLACE "/" "_" group "${reldir}")
    set(group "test_${group}_${label}")
    list(APPEND ${group}_SOURCES ${src})
    list(APPEND groups ${group})
    set(${group}_LABEL ${label})
    set(${group}_DIR ${reldir})
  endforeach()
  list(REMOVE_DUPLICATES groups)
  list(FILTER groups INCLUDE REGEX "^(${CG_TEST_PROGRAMS})$")
  foreach(group ${groups})
    # Other .cpp files in a test folder are its helpers (a test server, a fake
    # service): every test program of that folder compiles them.
    file(GLOB helpers CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/${${group}_DIR}/*.cpp)
    list(FILTER helpers EXCLUDE REGEX "_test\\.cpp$")
    add_executable(${group} ${${group}_SOURCES} ${helpers})
    target_include_directories(${group} PRIVATE ${CMAKE_SOURCE_DIR})
    target_link_libraries(${group} PRIVATE cg_testkit GTest::gtest GTest::gtest_main GTest::gmock)
    if(CG_SANITIZE)
      # The sanitizers check test code as well at -O0, which compiles it in
      # half the time; the layers the tests exercise keep the build's -O1.
      target_compile_options(${group} PRIVATE -O0)
    endif()
    # Only the application's tests have Qt classes for moc to scan.
    if(NOT ${group}_DIR MATCHES "^app")
      set_target_properties(${group} PROPERTIES AUTOMOC OFF AUTORCC OFF)
    endif()
    # An application test links the layer of its folder (tests/app/<layer>/...).
    if(${group}_DIR MATCHES "^app/workspace/model")
      target_link_libraries(${group} PRIVATE cg_workspace_model)
    elseif(${group}_DIR MATCHES "^app/workspace")
      target_link_libraries(${group} PRIVATE cg_workspace)
    elseif(${group}_DIR MATCHES "^app/ui")
      target_link_libraries(${group} PRIVATE cg_ui)
    elseif(${group}_DIR MATCHES "^app/shell")
      target_link_libraries(${group} PRIVATE cg_shell)
    elseif(${group}_DIR MATCHES "^app")
      target_link_libraries(${group} PRIVATE cg_engine)
    endif()
    if(${group}_DIR MATCHES "^app")
      target_link_libraries(${group} PRIVATE cg_apptestkit)
    endif()
    if(${group}_DIR MATCHES "^app/(ui|shell)|^app/workspace($|/[^m])")
      cg_precompile(${group} tests qt widgets)
    elseif(${group}_DIR MATCHES "^app")
      cg_precompile(${group} tests qt)
    else()
      cg_precompile(${group} tests)
    endif()
    target_compile_definitions(${group} PRIVATE
      CG_SOURCE_DIR="${CMAKE_SOURCE_DIR}" CG_BINARY_DIR="${CMAKE_BINARY_DIR}")
    cg_register_suites(${group} ${${group}_LABEL})
  endforeach()
endfunction()

# Registers TARGET's GoogleTest suites with ctest when ctest starts, one test
# per suite (cmake/TestSuites.cmake), so a build never has to run a program.
function(cg_register_suites target label)
  set(include_file ${CMAKE_CURRENT_BINARY_DIR}/${target}_suites.cmake)
  file(GENERATE OUTPUT ${include_file} CONTENT
"set(cg_program \"$<TARGET_FILE:${target}>\")
set(cg_list \"${CMAKE_CURRENT_BINARY_DIR}/${target}_suites.txt\")
set(cg_label ${label})
set(cg_workdir \"${CMAKE_CURRENT_BINARY_DIR}\")
include(\"${CMAKE_SOURCE_DIR}/cmake/TestSuites.cmake\")
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${include_file})
endfunction()

# Fuzz targets (fuzz/*_fuzz.cpp, each defining LLVMFuzzerTestOneInput). With
# CG_FUZZ (clang) they link libFuzzer; otherwise a small driver runs them. Either
# way a unit test runs each once over empty input, so they always build.
function(cg_add_fuzzers)
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/fuzz/*_fuzz.cpp)
  # libFuzzer runs a target once over each input file it is given.
  set(empty_input ${CMAKE_BINARY_DIR}/fuzz_empty_input)
  if(CG_FUZZ)
    file(WRITE ${empty_input} "")
  endif()
  foreach(src ${srcs})
    get_filename_component(name ${src} NAME_WE)
    if(NOT name MATCHES "^(${CG_TEST_PROGRAMS})$")
      continue()
    endif()
    if(CG_FUZZ)
      add_executable(${name} ${src})
      target_link_options(${name} PRIVATE -fsanitize=fuzzer)
      set(smoke ${name} ${empty_input})
    else()
      add_executable(${name} ${src} ${CMAKE_SOURCE_DIR}/fuzz/standalone_main.cpp)
      set(smoke ${name})
    endif()
    if(CG_BUILD_TESTS)
      add_test(NAME ${name}_smoke COMMAND ${smoke})
      set_tests_properties(${name}_smoke PROPERTIES LABELS unit)
    endif()
    target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR})
    target_link_libraries(${name} PRIVATE cg_accel)
    set_target_properties(${name} PROPERTIES AUTOMOC OFF AUTORCC OFF)
  endforeach()
endfunction()

# Precompiled outside headers (the standard library's, GoogleTest's, Qt's): a
# test or application file spends most of its compile time in them. Project
# headers stay out, so an edit to one never rebuilds a whole target's header.
# Only targets of several files gain from their own precompiled header.
# KIND: tests (GoogleTest), qt (QtCore), widgets (QtWidgets); any number.
set(CG_PCH_STD <algorithm> <cmath> <cstdint> <cstring> <functional> <map> <memory> <string>
               <vector>)
set(CG_PCH_tests <gtest/gtest.h>)
# TBB's profiling header has a member named emit, which Qt's keyword macro of
# that name would break in any file that includes TBB: it comes first.
set(CG_PCH_qt <tbb/profiling.h> <QObject> <QString> <QStringList> <QDir> <QFile> <QFileInfo>)
set(CG_PCH_widgets <QWidget> <QPainter> <QLabel> <QPushButton> <QBoxLayout>)
function(cg_precompile target)
  if(NOT CG_PCH)
    return()
  endif()
  get_target_property(srcs ${target} SOURCES)
  list(LENGTH srcs count)
  if(count LESS 3)
    return()
  endif()
  set(headers ${CG_PCH_STD})
  foreach(kind ${ARGN})
    list(APPEND headers ${CG_PCH_${kind}})
  endforeach()
  target_precompile_headers(${target} PRIVATE ${headers})
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    # A precompiled header without its build time in it hashes the same in ccache.
    target_compile_options(${target} PRIVATE "SHELL:-Xclang -fno-pch-timestamp")
  endif()
endfunction()
