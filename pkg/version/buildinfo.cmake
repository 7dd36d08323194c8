# Writes the build settings header at build time (cmake -P), and only when a setting changed,
# so that a build of an unchanged tree compiles and links nothing. The build date is the time the
# git description or commit last changed; a new date alone does not rewrite the header.
#
# Inputs (-D): OUT, TEMPLATE, SOURCE_DIR, GIT_EXECUTABLE (may be empty), build_version,
# build_version_number, and the optional overrides build_git_version, build_git_commit, build_date.
if(GIT_EXECUTABLE AND EXISTS "${SOURCE_DIR}/.git")
  if("${build_git_version}" STREQUAL "")
    execute_process(COMMAND "${GIT_EXECUTABLE}" describe --tags --dirty --always
      WORKING_DIRECTORY "${SOURCE_DIR}"
      OUTPUT_VARIABLE build_git_version OUTPUT_STRIP_TRAILING_WHITESPACE
      ERROR_QUIET RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
      set(build_git_version "")
    endif()
  endif()
  if("${build_git_commit}" STREQUAL "")
    execute_process(COMMAND "${GIT_EXECUTABLE}" rev-parse HEAD
      WORKING_DIRECTORY "${SOURCE_DIR}"
      OUTPUT_VARIABLE build_git_commit OUTPUT_STRIP_TRAILING_WHITESPACE
      ERROR_QUIET RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
      set(build_git_commit "")
    endif()
  endif()
endif()

if("${build_date}" STREQUAL "")
  # The date of the header already written, while it names the same commit and description.
  if(EXISTS "${OUT}")
    file(READ "${OUT}" previous)
    string(REGEX MATCH "RUROVE_BUILD_GIT_VERSION \"([^\"]*)\"" _ "${previous}")
    set(previous_git_version "${CMAKE_MATCH_1}")
    string(REGEX MATCH "RUROVE_BUILD_GIT_COMMIT \"([^\"]*)\"" _ "${previous}")
    set(previous_git_commit "${CMAKE_MATCH_1}")
    string(REGEX MATCH "RUROVE_BUILD_DATE \"([^\"]*)\"" _ "${previous}")
    set(previous_date "${CMAKE_MATCH_1}")
    if("${previous_git_version}" STREQUAL "${build_git_version}" AND
       "${previous_git_commit}" STREQUAL "${build_git_commit}" AND NOT "${previous_date}" STREQUAL "")
      set(build_date "${previous_date}")
    endif()
  endif()
  if("${build_date}" STREQUAL "")
    # string(TIMESTAMP) honours SOURCE_DATE_EPOCH, so reproducible builds can pin it.
    string(TIMESTAMP build_date "%Y-%m-%dT%H:%M:%SZ" UTC)
  endif()
endif()

# configure_file leaves a file whose content would not change untouched.
configure_file("${TEMPLATE}" "${OUT}" @ONLY)
