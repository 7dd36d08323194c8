# The process-wide logger (included by this directory's CMakeLists.txt).
find_package(spdlog REQUIRED)
find_package(ZLIB REQUIRED)

rurove_library(rurove_logger
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/logger.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/logger_format.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/logger_file.cpp
  DEPS spdlog::spdlog ZLIB::ZLIB Threads::Threads)

rurove_test(logger_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/logger_test.cpp
  DEPS rurove_logger
  LABELS logger)
