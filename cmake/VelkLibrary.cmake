# velk_library(<target> DIR <sources dir> [INCLUDE <dir>] [EXCLUDE <files...>]
#              [DEPS <targets...>])
# One static library from every .cpp/.c file directly inside DIR. An empty
# folder gives an interface target, so a layer can be declared before it has code.
function(velk_library target)
  cmake_parse_arguments(ARG "" "DIR;INCLUDE" "DEPS;EXCLUDE" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${ARG_DIR}/*.cpp ${ARG_DIR}/*.c)
  foreach(ex IN LISTS ARG_EXCLUDE)
    list(FILTER srcs EXCLUDE REGEX "/${ex}$")
  endforeach()
  if(NOT ARG_INCLUDE)
    set(ARG_INCLUDE ${CMAKE_CURRENT_SOURCE_DIR}/include)
  endif()
  if(srcs)
    add_library(${target} STATIC ${srcs})
    target_include_directories(${target} PUBLIC ${ARG_INCLUDE} PRIVATE ${ARG_DIR})
    target_link_libraries(${target} PUBLIC ${ARG_DEPS} Threads::Threads)
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${ARG_INCLUDE})
    target_link_libraries(${target} INTERFACE ${ARG_DEPS} Threads::Threads)
  endif()
endfunction()

# velk_tests(<name> LABEL <label> DIR <tests dir> LIBS <targets...>)
# One test program from every .cpp directly inside DIR (test files and their
# fixtures), each test case registered with CTest under LABEL.
function(velk_tests name)
  cmake_parse_arguments(ARG "" "DIR;LABEL" "LIBS" ${ARGN})
  if(NOT VELK_BUILD_TESTS)
    return()
  endif()
  file(GLOB srcs CONFIGURE_DEPENDS ${ARG_DIR}/*.cpp)
  if(NOT srcs)
    return()
  endif()
  add_executable(${name} ${srcs})
  target_include_directories(${name} PRIVATE ${ARG_DIR})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gmock GTest::gtest_main Threads::Threads)
  gtest_discover_tests(${name}
    DISCOVERY_TIMEOUT 120
    PROPERTIES LABELS ${ARG_LABEL}
    ENVIRONMENT "VELK_BUILD_DIR=${CMAKE_BINARY_DIR}")
endfunction()

# velk_test_properties(<target> [MATCHING <regex>] [LABELS <label>...]
#                      [TIMEOUT <seconds>] [COST <seconds>])
# Sets properties of the cases gtest found in <target>: all of them, or those
# whose name matches <regex>. LABELS replaces the labels. COST is about how
# long a case takes on two cores; CTest starts the costly ones first, so a
# long end-to-end case does not start last and keep the run waiting.
# The cases are known only once discovered, hence a script that CTest runs
# after the discovered list.
function(velk_test_properties target)
  cmake_parse_arguments(ARG "" "MATCHING;TIMEOUT;COST" "LABELS" ${ARGN})
  if(NOT TARGET ${target})
    return()
  endif()
  set(props "")
  if(ARG_LABELS)
    string(APPEND props " LABELS \"${ARG_LABELS}\"")
  endif()
  foreach(prop TIMEOUT COST)
    if(ARG_${prop})
      string(APPEND props " ${prop} ${ARG_${prop}}")
    endif()
  endforeach()
  set(match "")
  if(ARG_MATCHING)
    set(match "  if(NOT t MATCHES \"${ARG_MATCHING}\")\n    continue()\n  endif()\n")
  endif()
  string(MD5 id "${ARGN}")
  set(script ${CMAKE_CURRENT_BINARY_DIR}/${target}-properties-${id}.cmake)
  file(WRITE ${script} "foreach(t IN LISTS ${target}_TESTS)\n${match}"
    "  set_tests_properties(\"\${t}\" PROPERTIES${props})\n"
    "endforeach()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${script})
endfunction()
