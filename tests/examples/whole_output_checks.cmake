# Shared by the tests of the programs' outputs: runs under a file-size limit, and what a run must
# leave behind.

# Runs the command ARGN in a child process whose files may not grow beyond BLOCKS blocks, with the
# signal of a file grown too large ignored, so that a write fails as on a full disk. Only the soft
# limit is lowered: the census of cancellation points lifts it to the hard one for its own report.
function(run_size_limited blocks out_var rc_var)
  execute_process(COMMAND sh -c "trap '' XFSZ; ulimit -S -f ${blocks}; exec \"$@\"" sh ${ARGN}
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  set(${out_var} "${out}${err}" PARENT_SCOPE)
  set(${rc_var} "${rc}" PARENT_SCOPE)
endfunction()

# Fails unless FOLDER holds the entries ARGN and nothing else, hidden entries included.
function(expect_entries folder)
  file(GLOB entries RELATIVE "${folder}" "${folder}/*")
  list(SORT entries)
  set(expected ${ARGN})
  list(SORT expected)
  if(NOT "${entries}" STREQUAL "${expected}")
    message(FATAL_ERROR "${folder} holds\n${entries}\nexpected\n${expected}")
  endif()
endfunction()

# Fails unless the permissions of FILE, in octal, are EXPECTED.
function(expect_permissions file expected)
  execute_process(COMMAND stat -c %a "${file}" OUTPUT_VARIABLE mode OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT mode STREQUAL expected)
    message(FATAL_ERROR "${file} has the permissions ${mode}, expected ${expected}")
  endif()
endfunction()
