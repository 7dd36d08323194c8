# The password check of the login. Included from this directory's CMakeLists.txt.
target_sources(rurove_rurivuruz PRIVATE ${CMAKE_CURRENT_LIST_DIR}/login.cpp)
