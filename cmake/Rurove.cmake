# Build helpers shared by every package directory.

set(RUROVE_GEN_DIR ${CMAKE_BINARY_DIR}/gen)
file(MAKE_DIRECTORY ${RUROVE_GEN_DIR})
set(RUROVE_PROTO_ROOT ${CMAKE_SOURCE_DIR}/proto)

# rurove_proto_library(<name> PROTOS <files relative to proto/> [GRPC] [DEPS <targets>]
#                      [ROOT <dir>])
#
# Generates C++ for the given .proto files into build/gen and compiles them into the static
# library <name>_objs. <name> itself is an interface target that links that archive whole, so
# that every file descriptor registers with the process-wide pool even when no symbol of it is
# referenced directly (reflection and JSON look types up by name). ROOT (default proto/) is
# the directory the PROTOS paths are relative to, for test-only files kept beside their tests;
# proto/ stays on the import path.
function(rurove_proto_library name)
  cmake_parse_arguments(ARG "GRPC" "ROOT" "PROTOS;DEPS" ${ARGN})
  if(NOT ARG_ROOT)
    set(ARG_ROOT ${RUROVE_PROTO_ROOT})
  endif()
  set(srcs)
  set(hdrs)
  foreach(rel IN LISTS ARG_PROTOS)
    string(REGEX REPLACE "\\.proto$" "" base ${rel})
    set(outs ${RUROVE_GEN_DIR}/${base}.pb.cc ${RUROVE_GEN_DIR}/${base}.pb.h)
    set(cmd ${Protobuf_PROTOC_EXECUTABLE} -I${ARG_ROOT} -I${RUROVE_PROTO_ROOT} -I${Protobuf_INCLUDE_DIRS}
            --cpp_out=${RUROVE_GEN_DIR})
    if(ARG_GRPC)
      list(APPEND outs ${RUROVE_GEN_DIR}/${base}.grpc.pb.cc ${RUROVE_GEN_DIR}/${base}.grpc.pb.h)
      list(APPEND cmd --grpc_out=${RUROVE_GEN_DIR} --plugin=protoc-gen-grpc=${GRPC_CPP_PLUGIN})
    endif()
    add_custom_command(
      OUTPUT ${outs}
      COMMAND ${cmd} ${ARG_ROOT}/${rel}
      DEPENDS ${ARG_ROOT}/${rel} ${Protobuf_PROTOC_EXECUTABLE}
      COMMENT "protoc ${rel}"
      VERBATIM)
    foreach(o IN LISTS outs)
      if(o MATCHES "\\.cc$")
        list(APPEND srcs ${o})
      else()
        list(APPEND hdrs ${o})
      endif()
    endforeach()
  endforeach()
  add_library(${name}_objs STATIC ${srcs} ${hdrs})
  target_include_directories(${name}_objs PUBLIC ${RUROVE_GEN_DIR})
  target_link_libraries(${name}_objs PUBLIC protobuf::libprotobuf ${ARG_DEPS})
  if(ARG_GRPC)
    target_link_libraries(${name}_objs PUBLIC PkgConfig::GRPCPP)
  endif()
  set_target_properties(${name}_objs PROPERTIES POSITION_INDEPENDENT_CODE ON)
  if(SANITIZE AND NOT SANITIZE_GENERATED)
    # protoc's output compiled as in the normal build, like the protobuf library it calls into:
    # sanitizer builds then check our own code and take the generated objects from the cache.
    get_target_property(opts ${name}_objs COMPILE_OPTIONS)
    list(FILTER opts EXCLUDE REGEX "sanitize|omit-frame-pointer|tsan_protobuf_layout")
    set_target_properties(${name}_objs PROPERTIES COMPILE_OPTIONS "${opts}")
  endif()
  add_library(${name} INTERFACE)
  target_link_libraries(${name} INTERFACE "$<LINK_LIBRARY:WHOLE_ARCHIVE,${name}_objs>")
  target_include_directories(${name} INTERFACE ${RUROVE_GEN_DIR})
endfunction()

# rurove_library(<name> SOURCES ... [DEPS ...])
# A static library of our own code; the repository root is the include root, so headers are
# included by their path ("datastore/db.h").
function(rurove_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR}/include)
  target_compile_options(${name} PRIVATE ${RUROVE_WARNINGS})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
endfunction()

# rurove_test(<name> SOURCES ... [DEPS ...] [LABELS ...] [RESOURCE_LOCK ...] [SANDBOX] [NETNS] [PROGRAM])
# One GoogleTest executable; its cases are discovered when ctest runs, so the build stays quick.
# SANDBOX runs it where the system folders are a throwaway layer (tests/sandbox), for tests that
# start the program, which creates its folders there; NETNS adds a loopback of its own, so the
# biometric service's fixed port is free in each. PROGRAM gives the test the program's path as
# RUROVE_BINARY and always sandboxes it: every start of the program makes its system folders.
function(rurove_test name)
  cmake_parse_arguments(ARG "SANDBOX;NETNS;PROGRAM" "" "SOURCES;DEPS;LABELS;RESOURCE_LOCK" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  if(ARG_PROGRAM)
    add_dependencies(${name} rurove)
    target_compile_definitions(${name} PRIVATE RUROVE_BINARY="$<TARGET_FILE:rurove>")
    set(ARG_SANDBOX TRUE)
  endif()
  if(ARG_NETNS)
    set_target_properties(${name} PROPERTIES CROSSCOMPILING_EMULATOR "${CMAKE_SOURCE_DIR}/tests/sandbox;--net")
  elseif(ARG_SANDBOX)
    set_target_properties(${name} PROPERTIES CROSSCOMPILING_EMULATOR ${CMAKE_SOURCE_DIR}/tests/sandbox)
  endif()
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR}/include)
  target_compile_options(${name} PRIVATE ${RUROVE_WARNINGS})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest_main)
  set(props)
  if(ARG_LABELS)
    list(APPEND props LABELS "${ARG_LABELS}")
  endif()
  if(ARG_RESOURCE_LOCK)
    list(APPEND props RESOURCE_LOCK "${ARG_RESOURCE_LOCK}")
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    WORKING_DIRECTORY ${CMAKE_BINARY_DIR}
    PROPERTIES ${props})
endfunction()
