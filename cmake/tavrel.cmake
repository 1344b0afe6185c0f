# tavrel_module(<name> SOURCES ... [DEPS ...] [PRIVATE_DEPS ...] [PUBLIC_LIBS ...] [PRIVATE_LIBS ...])
# Builds the library tavrel_<name> (alias tavrel::<name>) from the current source folder. Its
# users see only the folder's include/ (headers included as "<module>/<file>.h"); everything else
# in the folder is private to the module. DEPS are the modules that the public headers include,
# PRIVATE_DEPS those that only the sources include.
function(tavrel_module name)
  cmake_parse_arguments(M "" "" "SOURCES;DEPS;PRIVATE_DEPS;PUBLIC_LIBS;PRIVATE_LIBS" ${ARGN})
  add_library(tavrel_${name} STATIC ${M_SOURCES})
  add_library(tavrel::${name} ALIAS tavrel_${name})
  target_include_directories(tavrel_${name}
    PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
    PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
  list(TRANSFORM M_DEPS PREPEND tavrel::)
  list(TRANSFORM M_PRIVATE_DEPS PREPEND tavrel::)
  target_link_libraries(tavrel_${name}
    PUBLIC ${M_DEPS} ${M_PUBLIC_LIBS}
    PRIVATE ${M_PRIVATE_DEPS} ${M_PRIVATE_LIBS})
endfunction()

# tavrel_private_headers(<target> <module folder under src/>)
# Lets a test, benchmark or fuzz target of a module include that module's private headers.
function(tavrel_private_headers target module_dir)
  target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR}/src/${module_dir})
endfunction()

# tavrel_test(<name> SOURCES ... LIBS ... [LABELS ...])
# One gtest binary registered with ctest. Label "unit" marks tests the sanitizer run repeats.
function(tavrel_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE TAVREL_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  include(GoogleTest)
  if(NOT T_LABELS)
    set(T_LABELS unit)
  endif()
  gtest_discover_tests(${name} PROPERTIES LABELS "${T_LABELS}" DISCOVERY_TIMEOUT 60)
endfunction()

# tavrel_bench(<name> SOURCES ... LIBS ...)
function(tavrel_bench name)
  cmake_parse_arguments(B "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${B_SOURCES})
  target_link_libraries(${name} PRIVATE ${B_LIBS} benchmark::benchmark)
  target_compile_definitions(${name} PRIVATE TAVREL_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
endfunction()

# tavrel_fuzz(<name> SOURCES ... LIBS ...)
function(tavrel_fuzz name)
  cmake_parse_arguments(F "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${F_SOURCES} ${CMAKE_SOURCE_DIR}/fuzz/support/plain_scheduler.cpp
                         ${CMAKE_SOURCE_DIR}/fuzz/support/asan_options.cpp)
  target_link_libraries(${name} PRIVATE ${F_LIBS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
endfunction()
