# velmora_module(NAME [DIR dir] [PREFIX folder] [SOURCES ...] [DEPS ...]
#                [PRIVATE_DEPS ...] [HIDE subfolder])
#
# One static library per source folder. Each library exports an include root
# that holds only a link to its own folder, so "#include "model/records.hpp""
# compiles only in targets that link velmora_model: a wrong-way include fails
# the build instead of slipping in. HIDE leaves a subfolder that is a library
# of its own (src/app/ui) out of the root: the root then holds a folder of
# links to each entry but that one. PREFIX places the link one folder down,
# so a library of src/bt_engine/peer is included as "bt_engine/peer/...".
function(velmora_module name)
  cmake_parse_arguments(M "" "DIR;HIDE;PREFIX" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  if(NOT M_DIR)
    set(M_DIR ${CMAKE_CURRENT_SOURCE_DIR})
  endif()
  get_filename_component(folder ${M_DIR} NAME)
  set(inc ${CMAKE_BINARY_DIR}/include/${name})
  if(M_PREFIX)
    set(root ${inc})
    set(inc ${inc}/${M_PREFIX})
  else()
    set(root ${inc})
  endif()
  file(MAKE_DIRECTORY ${inc})
  if(M_HIDE)
    if(IS_SYMLINK ${inc}/${folder})
      file(REMOVE ${inc}/${folder})  # a build folder made before the subfolder moved out
    endif()
    file(MAKE_DIRECTORY ${inc}/${folder})
    # CONFIGURE_DEPENDS: a new header is linked at the next build.
    file(GLOB entries CONFIGURE_DEPENDS LIST_DIRECTORIES true RELATIVE ${M_DIR} ${M_DIR}/*)
    foreach(entry ${entries})
      if(NOT entry STREQUAL M_HIDE AND NOT EXISTS ${inc}/${folder}/${entry})
        file(CREATE_LINK ${M_DIR}/${entry} ${inc}/${folder}/${entry} SYMBOLIC)
      endif()
    endforeach()
  elseif(NOT EXISTS ${inc}/${folder})
    file(CREATE_LINK ${M_DIR} ${inc}/${folder} SYMBOLIC)
  endif()
  if(NOT M_SOURCES)
    file(GLOB M_SOURCES CONFIGURE_DEPENDS ${M_DIR}/*.cpp)
  endif()
  if(M_SOURCES)
    add_library(velmora_${name} STATIC ${M_SOURCES})
    target_include_directories(velmora_${name} PUBLIC ${root})
    target_link_libraries(velmora_${name} PUBLIC ${M_DEPS} PRIVATE ${M_PRIVATE_DEPS})
  else()
    add_library(velmora_${name} INTERFACE)
    target_include_directories(velmora_${name} INTERFACE ${root})
    target_link_libraries(velmora_${name} INTERFACE ${M_DEPS})
  endif()
endfunction()

# velmora_test_area(AREA DEPS ...): one GoogleTest executable per folder of tests/.
function(velmora_test_area area)
  cmake_parse_arguments(T "" "" "DEPS" ${ARGN})
  if(VELMORA_TEST_FILTER AND NOT area MATCHES "${VELMORA_TEST_FILTER}")
    return()
  endif()
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${area}/*_test.cpp)
  if(NOT sources)
    return()
  endif()
  string(REPLACE "/" "_" exe ${area})
  add_executable(${exe}_tests ${sources})
  target_link_libraries(${exe}_tests PRIVATE ${T_DEPS} velmora_testing GTest::gtest_main GTest::gmock)
  gtest_discover_tests(${exe}_tests
    WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
    DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS ${exe} ENVIRONMENT "VELMORA_BUILD_DIR=${CMAKE_BINARY_DIR};VELMORA_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
endfunction()
