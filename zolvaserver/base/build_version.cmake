# Computes ZOLVA_BUILD_VERSION: release-commits.gcommit.build.
#   release  the project version (the release tag is "v<release>")
#   commits  commits since that tag (since the first commit when there is no tag)
#   commit   abbreviated id of HEAD ("0000000" outside a git checkout)
#   build    ZOLVA_BUILD_NUMBER (environment or cache), three digits, default 000
# The repository root, two levels above this file's folder.
get_filename_component(ZOLVA_REPO_ROOT ${CMAKE_CURRENT_LIST_DIR}/../.. ABSOLUTE)

function(zolva_build_version out_var)
  set(release "${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}.${PROJECT_VERSION_PATCH}")
  set(commits 0)
  set(commit 0000000)
  find_package(Git QUIET)
  if(GIT_FOUND)
    execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse --short=7 HEAD
      WORKING_DIRECTORY ${ZOLVA_REPO_ROOT} OUTPUT_VARIABLE head RESULT_VARIABLE rc
      OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    if(rc EQUAL 0 AND head)
      set(commit ${head})
      execute_process(COMMAND ${GIT_EXECUTABLE} rev-list --count v${release}..HEAD
        WORKING_DIRECTORY ${ZOLVA_REPO_ROOT} OUTPUT_VARIABLE count RESULT_VARIABLE rc
        OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
      if(NOT rc EQUAL 0)
        execute_process(COMMAND ${GIT_EXECUTABLE} rev-list --count HEAD
          WORKING_DIRECTORY ${ZOLVA_REPO_ROOT} OUTPUT_VARIABLE count RESULT_VARIABLE rc
          OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
      endif()
      if(rc EQUAL 0 AND count MATCHES "^[0-9]+$")
        set(commits ${count})
      endif()
    endif()
  endif()
  set(build "$ENV{ZOLVA_BUILD_NUMBER}")
  if(DEFINED ZOLVA_BUILD_NUMBER)
    set(build "${ZOLVA_BUILD_NUMBER}")
  endif()
  if(NOT build MATCHES "^[0-9]+$")
    set(build 0)
  endif()
  math(EXPR build "${build} % 1000")
  string(LENGTH "${build}" len)
  while(len LESS 3)
    set(build "0${build}")
    string(LENGTH "${build}" len)
  endwhile()
  # Configure again when HEAD moves, so the text follows new commits.
  set(git_dir ${ZOLVA_REPO_ROOT}/.git)
  if(EXISTS ${git_dir}/HEAD)
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${git_dir}/HEAD)
    file(READ ${git_dir}/HEAD head_ref)
    if(head_ref MATCHES "^ref: ([^\n]+)")
      set(ref_file ${git_dir}/${CMAKE_MATCH_1})
      if(EXISTS ${ref_file})
        set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${ref_file})
      endif()
    endif()
  endif()
  set(${out_var} "${release}-${commits}.g${commit}.${build}" PARENT_SCOPE)
endfunction()
