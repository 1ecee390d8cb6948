# Run at every build (cmake -P): writes OUTPUT, the source of the build's
# version and commit, and touches it only when the text changes, so that a
# build without a new commit recompiles nothing.
#   VERSION   the project's version
#   SOURCE    the source tree, asked for its commit
#   OUTPUT    the file to write
set(commit "unknown")
find_program(GIT git)
if(GIT AND EXISTS ${SOURCE}/.git)
  execute_process(COMMAND ${GIT} -C ${SOURCE} rev-parse --short=12 HEAD
                  OUTPUT_VARIABLE head OUTPUT_STRIP_TRAILING_WHITESPACE
                  RESULT_VARIABLE head_result ERROR_QUIET)
  if(head_result EQUAL 0 AND head MATCHES "^[0-9a-f]+$")
    set(commit ${head})
    execute_process(COMMAND ${GIT} -C ${SOURCE} diff --quiet HEAD --
                    RESULT_VARIABLE dirty ERROR_QUIET)
    if(NOT dirty EQUAL 0)
      string(APPEND commit "-modified")
    endif()
  endif()
endif()
set(text "// Written by cmake/WriteBuildInfo.cmake at build time.
#include \"common/build_info.h\"

namespace pedidos {

std::string_view BuildVersion() noexcept { return \"${VERSION}\"; }
std::string_view BuildCommit() noexcept { return \"${commit}\"; }

}  // namespace pedidos
")
set(old "")
if(EXISTS ${OUTPUT})
  file(READ ${OUTPUT} old)
endif()
if(NOT old STREQUAL text)
  file(WRITE ${OUTPUT} "${text}")
endif()
