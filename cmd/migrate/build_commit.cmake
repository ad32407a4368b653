# Writes OUT, a header with the commit of the checkout at SOURCE_DIR: its abbreviated hash, with
# "-dirty" appended when tracked files differ from it, or "unknown" outside a git checkout. The file
# is rewritten only when its text changes, so that an unchanged commit rebuilds nothing.
set(commit unknown)
find_program(GIT git)
if(GIT)
  execute_process(COMMAND "${GIT}" -C "${SOURCE_DIR}" rev-parse --short=12 HEAD
                  OUTPUT_VARIABLE head OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE status)
  if(status EQUAL 0 AND head)
    set(commit "${head}")
    execute_process(COMMAND "${GIT}" --no-optional-locks -C "${SOURCE_DIR}" status --porcelain --untracked-files=no
                    OUTPUT_VARIABLE changes ERROR_QUIET RESULT_VARIABLE status)
    if(status EQUAL 0 AND changes)
      string(APPEND commit "-dirty")
    endif()
  endif()
endif()
set(text "#pragma once\n\n// Written by build_commit.cmake on every build.\nnamespace cmd::migrate {\ninline constexpr const char* kBuildCommit = \"${commit}\";\n}  // namespace cmd::migrate\n")
if(EXISTS "${OUT}")
  file(READ "${OUT}" old)
else()
  set(old "")
endif()
if(NOT old STREQUAL text)
  file(WRITE "${OUT}" "${text}")
endif()
