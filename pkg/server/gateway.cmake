# The REST gateway (pkg/server/runtime), part of the library rurove_server: the run command
# plugs it in, and it calls the dispatcher in process. Its tests live in runtime/.
target_sources(rurove_server PRIVATE
  ${CMAKE_CURRENT_SOURCE_DIR}/runtime/pattern.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/runtime/params.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/runtime/marshal.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/runtime/call.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/runtime/mux.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/runtime/gateway.cpp)
target_link_libraries(rurove_server PUBLIC rurove_model)
