include(GoogleTest)

# zv_add_gtest(<name> SOURCES ... [LIBS ...] [LABELS ...] [ENV ...] [RESOURCE_LOCK ...])
# One GoogleTest executable, registered with ctest as a single test so that
# fixtures (servers, displays) are set up once per suite.
function(zv_add_gtest name)
  cmake_parse_arguments(A "" "TIMEOUT" "SOURCES;LIBS;LABELS;ENV;RESOURCE_LOCK;FIXTURES_REQUIRED;DEPENDS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_LIBS} GTest::gtest GTest::gtest_main Threads::Threads)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests/include)
  if(A_DEPENDS)
    add_dependencies(${name} ${A_DEPENDS})
  endif()
  add_test(NAME ${name} COMMAND ${name} --gtest_color=no)
  set_tests_properties(${name} PROPERTIES WORKING_DIRECTORY ${ZV_OUT})
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 300)
  endif()
  set_tests_properties(${name} PROPERTIES TIMEOUT ${A_TIMEOUT})
  if(A_LABELS)
    set_tests_properties(${name} PROPERTIES LABELS "${A_LABELS}")
  endif()
  if(A_ENV)
    set_tests_properties(${name} PROPERTIES ENVIRONMENT "${A_ENV}")
  endif()
  if(A_RESOURCE_LOCK)
    set_tests_properties(${name} PROPERTIES RESOURCE_LOCK "${A_RESOURCE_LOCK}")
  endif()
  if(A_FIXTURES_REQUIRED)
    set_tests_properties(${name} PROPERTIES FIXTURES_REQUIRED "${A_FIXTURES_REQUIRED}")
  endif()
endfunction()

# zv_fuzzing_copy(<target> <out-var>)
# Under clang, the copy of a library that the fuzzers link instead of it: the
# same sources, include folders, definitions and options as the library's own
# target, compiled with -fsanitize=fuzzer-no-link so that libFuzzer sees the
# branches inside it, as a static library that nothing ships. Libraries it
# links get their copies too. The copy is read off the target, so a source
# added to a library reaches its fuzzers without a second list. Anything that
# is not a library of this project (imported targets, interface libraries,
# plain names, flags) is used as it is; imported targets must be visible at
# the top level (found there, or GLOBAL), since the copies are made there at
# the end of the configuration. <out-var> receives the name to link.
function(zv_fuzzing_copy target out)
  set(lib ${target})
  if(target MATCHES "^\\$<LINK_ONLY:(.+)>$")
    zv_fuzzing_copy(${CMAKE_MATCH_1} inner)
    set(${out} "$<LINK_ONLY:${inner}>" PARENT_SCOPE)
    return()
  endif()
  if(NOT TARGET ${target})
    if(target MATCHES "::")
      message(FATAL_ERROR "${target}, linked by a library that a fuzzer uses, is not visible where the "
                          "fuzzing copies are made: find it in the top-level CMakeLists.txt or make it GLOBAL")
    endif()
    set(${out} ${target} PARENT_SCOPE)
    return()
  endif()
  get_target_property(aliased ${target} ALIASED_TARGET)
  if(aliased)
    set(lib ${aliased})
  endif()
  get_target_property(imported ${lib} IMPORTED)
  get_target_property(type ${lib} TYPE)
  if(imported OR NOT type MATCHES "^(STATIC|SHARED|OBJECT)_LIBRARY$")
    set(${out} ${target} PARENT_SCOPE)
    return()
  endif()
  set(copy ${lib}_fuzzing)
  set(${out} ${copy} PARENT_SCOPE)
  if(TARGET ${copy})
    return()
  endif()

  get_target_property(dir ${lib} SOURCE_DIR)
  get_target_property(sources ${lib} SOURCES)
  set(absolute)
  foreach(s IN LISTS sources)
    if(s MATCHES "^\\$<" OR IS_ABSOLUTE "${s}")
      list(APPEND absolute "${s}")
    else()
      list(APPEND absolute "${dir}/${s}")
    endif()
  endforeach()
  add_library(${copy} STATIC EXCLUDE_FROM_ALL ${absolute})
  foreach(p INCLUDE_DIRECTORIES COMPILE_DEFINITIONS COMPILE_OPTIONS COMPILE_FEATURES
            INTERFACE_INCLUDE_DIRECTORIES INTERFACE_SYSTEM_INCLUDE_DIRECTORIES
            INTERFACE_COMPILE_DEFINITIONS INTERFACE_COMPILE_OPTIONS INTERFACE_COMPILE_FEATURES
            C_VISIBILITY_PRESET CXX_VISIBILITY_PRESET VISIBILITY_INLINES_HIDDEN)
    get_target_property(v ${lib} ${p})
    if(v)
      set_property(TARGET ${copy} PROPERTY ${p} "${v}")
    endif()
  endforeach()
  target_compile_options(${copy} PRIVATE -fsanitize=fuzzer-no-link)

  # What the library links, mapped to the copies. A shared library's private
  # links become the static copy's link-only interface.
  get_target_property(links ${lib} LINK_LIBRARIES)
  get_target_property(iface ${lib} INTERFACE_LINK_LIBRARIES)
  if(NOT links)
    set(links "")
  endif()
  if(NOT iface)
    set(iface "")
  endif()
  set(mapped)
  foreach(l IN LISTS links)
    zv_fuzzing_copy(${l} m)
    list(APPEND mapped ${m})
  endforeach()
  set(mappedIface)
  foreach(l IN LISTS iface)
    zv_fuzzing_copy(${l} m)
    list(APPEND mappedIface ${m})
  endforeach()
  if(type STREQUAL "SHARED_LIBRARY")
    foreach(m IN LISTS mapped)
      list(APPEND mappedIface "$<LINK_ONLY:${m}>")
    endforeach()
  endif()
  set_property(TARGET ${copy} PROPERTY LINK_LIBRARIES "${mapped}")
  set_property(TARGET ${copy} PROPERTY INTERFACE_LINK_LIBRARIES "${mappedIface}")
endfunction()

# Links a fuzzer with the fuzzing copies of its libraries (called once every
# library of the tree is defined).
function(zv_link_fuzzing_copies name)
  foreach(l IN LISTS ARGN)
    zv_fuzzing_copy(${l} m)
    target_link_libraries(${name} PRIVATE ${m})
  endforeach()
endfunction()

# zv_add_fuzzer(<name> SOURCES ... [LIBS ...] [CORPUS dir] [SECONDS n])
# With clang the target is a libFuzzer binary run by ctest for a bounded time,
# linked with the fuzzing copies of its libraries (zv_fuzzing_copy); with
# another compiler it is linked with a small driver that replays the corpus.
function(zv_add_fuzzer name)
  cmake_parse_arguments(A "" "CORPUS;SECONDS" "SOURCES;LIBS" ${ARGN})
  if(NOT A_SECONDS)
    set(A_SECONDS 30)
  endif()
  if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    add_executable(${name} ${A_SOURCES})
    target_compile_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
    # The libraries may be defined in folders read later, so the copies are
    # made at the end of the configuration.
    cmake_language(EVAL CODE
      "cmake_language(DEFER DIRECTORY [[${CMAKE_SOURCE_DIR}]] CALL zv_link_fuzzing_copies [[${name}]] ${A_LIBS})")
    set(args -max_total_time=${A_SECONDS} -rss_limit_mb=2048 -print_final_stats=1)
    if(A_CORPUS)
      set(work ${CMAKE_CURRENT_BINARY_DIR}/${name}_corpus)
      add_test(NAME ${name} COMMAND sh -c "mkdir -p '${work}' && exec \"$0\" \"$@\" '${work}' '${A_CORPUS}'" $<TARGET_FILE:${name}> ${args})
    else()
      add_test(NAME ${name} COMMAND ${name} ${args})
    endif()
  else()
    add_executable(${name} ${A_SOURCES} ${CMAKE_SOURCE_DIR}/cmake/fuzz_replay.cpp)
    target_link_libraries(${name} PRIVATE ${A_LIBS})
    add_test(NAME ${name} COMMAND ${name} ${A_CORPUS})
  endif()
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests/include)
  set_tests_properties(${name} PROPERTIES LABELS fuzz TIMEOUT 600)
endfunction()

# zv_strict_warnings(<target>... [TESTS])
# The project's own code builds with no shadowed names and no silent
# narrowing: -Wshadow and -Wconversion as errors, under gcc and clang, beside
# the -Wall -Wextra every target has. Third-party headers come in as system
# includes (imported targets), so only our own code is held to it. TESTS
# marks test programs, which are held to -Wshadow only: their tables and
# assertion macros mix integer types on purpose.
function(zv_strict_warnings)
  cmake_parse_arguments(A "TESTS" "" "" ${ARGN})
  set(flags -Werror -Wshadow)
  if(NOT A_TESTS)
    list(APPEND flags -Wconversion)
  endif()
  foreach(t IN LISTS A_UNPARSED_ARGUMENTS)
    get_target_property(type ${t} TYPE)
    if(type MATCHES "^(EXECUTABLE|STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY)$")
      target_compile_options(${t} PRIVATE ${flags})
    endif()
  endforeach()
endfunction()

# zv_add_test_folder(<dir>)
# A folder of test suites or benchmarks: added, and every target it defines
# (suites, fuzzers, their helper libraries) held to the test warnings.
macro(zv_add_test_folder dir)
  add_subdirectory(${dir})
  get_property(zv_folder_targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  zv_strict_warnings(${zv_folder_targets} TESTS)
endmacro()

# Every target defined in dir and the folders below it.
function(zv_targets_below dir out)
  get_property(found DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(s IN LISTS subs)
    zv_targets_below(${s} more)
    list(APPEND found ${more})
  endforeach()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

# Targets name their sources one by one; a C or C++ file of the tree that no
# target names would silently drop out of the build (a file added on one
# branch while another rewrote the list), so the configuration stops on it.
# Called at the end of the top-level configuration.
function(zv_check_source_lists)
  zv_targets_below(${PROJECT_SOURCE_DIR} targets)
  set(listed "")
  foreach(t IN LISTS targets)
    get_target_property(srcs ${t} SOURCES)
    get_target_property(sdir ${t} SOURCE_DIR)
    if(NOT srcs)
      continue()
    endif()
    foreach(s IN LISTS srcs)
      if(NOT s MATCHES "^\\$<")
        get_filename_component(abs ${s} ABSOLUTE BASE_DIR ${sdir})
        list(APPEND listed ${abs})
      endif()
    endforeach()
  endforeach()
  file(GLOB_RECURSE tree LIST_DIRECTORIES false ${PROJECT_SOURCE_DIR}/*.c ${PROJECT_SOURCE_DIR}/*.cpp)
  set(missing "")
  foreach(f IN LISTS tree)
    file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${f})
    if(rel MATCHES "^(build|cmake)/" OR rel MATCHES "/\\.")
      continue()
    endif()
    if(NOT f IN_LIST listed)
      list(APPEND missing ${rel})
    endif()
  endforeach()
  if(missing)
    list(JOIN missing "\n  " text)
    message(FATAL_ERROR "source files that no target names:\n  ${text}")
  endif()
endfunction()
