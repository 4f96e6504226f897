# pip builds the package from hosts/python (setuptools, no build isolation:
# Debian's own setuptools, pybind11 and numpy), installs the wheel into a
# fresh folder and loads a file with it there (cmake -P, from ctest).
# Input: SOURCE_DIR (hosts/python), WORK_DIR, PYTHON, INPUT.
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})
function(run)
  # In WORK_DIR: python3 -c looks for packages in its working folder first.
  execute_process(COMMAND ${ARGN} WORKING_DIRECTORY ${WORK_DIR} RESULT_VARIABLE result OUTPUT_VARIABLE out
                  ERROR_VARIABLE err)
  if(NOT result EQUAL 0)
    string(REPLACE ";" " " command "${ARGN}")
    message(FATAL_ERROR "failed (${result}): ${command}\n${out}\n${err}")
  endif()
  set(run_output "${out}" PARENT_SCOPE)
endfunction()
# A copy of the tree, so that setuptools' build folders stay out of the sources.
get_filename_component(root ${SOURCE_DIR}/../.. ABSOLUTE)
file(MAKE_DIRECTORY ${WORK_DIR}/tree)
foreach(item Common host hostkit platform cmake hosts docs packaging CMakeLists.txt)
  file(COPY ${root}/${item} DESTINATION ${WORK_DIR}/tree PATTERN build EXCLUDE PATTERN __pycache__ EXCLUDE
       PATTERN *.egg-info EXCLUDE)
endforeach()
run(${PYTHON} -m pip wheel --no-build-isolation --no-deps --no-cache-dir -w ${WORK_DIR}/wheel
    ${WORK_DIR}/tree/hosts/python)
file(GLOB wheel ${WORK_DIR}/wheel/psdfilter-*.whl)
run(${PYTHON} -m pip install --no-deps --no-cache-dir --target ${WORK_DIR}/site ${wheel})
set(ENV{PYTHONPATH} ${WORK_DIR}/site)
# (No semicolons in the code: CMake would split the argument there.)
run(${PYTHON} -c "import psdfilter, sys\nprint(psdfilter.__file__, psdfilter.load(sys.argv[1]).shape)" ${INPUT})
if(NOT run_output MATCHES "site/psdfilter/__init__.py \\(55, 101, 3\\)")
  message(FATAL_ERROR "the wheel's package printed: [${run_output}]")
endif()
message(STATUS "pip-built package: ${run_output}")
