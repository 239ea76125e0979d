# Every C++ and CMake block the README shows is a file of the repository, shown whole, which the
# install test builds against the installed package; this keeps what the README shows the same as
# what is built. The blocks appear in the README in the order of this list.
set(_files
  examples/first_program.cpp
  tests/install/first_program/CMakeLists.txt
  examples/snippets/select_value.cpp
  examples/snippets/store_copy.cpp
  examples/snippets/lazy_and_new.cpp)

file(READ "${SOURCE_DIR}/README.md" _rest)
set(_fence "```")
foreach(_file IN LISTS _files)
  string(REGEX MATCH "${_fence}(cpp|cmake)\n" _opening "${_rest}")
  if(NOT _opening)
    message(FATAL_ERROR "the README shows no block for ${_file}")
  endif()
  string(FIND "${_rest}" "${_opening}" _start)
  string(LENGTH "${_opening}" _length)
  math(EXPR _start "${_start} + ${_length}")
  string(SUBSTRING "${_rest}" ${_start} -1 _rest)
  string(FIND "${_rest}" "${_fence}" _end)
  string(SUBSTRING "${_rest}" 0 ${_end} _shown)
  math(EXPR _end "${_end} + 3")
  string(SUBSTRING "${_rest}" ${_end} -1 _rest)
  file(READ "${SOURCE_DIR}/${_file}" _content)
  if(NOT _shown STREQUAL _content)
    message(FATAL_ERROR "the README's block for ${_file} differs from the file")
  endif()
endforeach()
if(_rest MATCHES "${_fence}(cpp|cmake)\n")
  message(FATAL_ERROR "the README shows a C++ or CMake block that is no file of the repository")
endif()
