# Installs the build into a fresh staging prefix, then builds the consumer
# project against it twice, through find_package(psdfilter) and through
# pkg-config, and runs both on a corpus file (cmake -P, from ctest).
#
# Input: BUILD_DIR, SOURCE_DIR (this folder), WORK_DIR, INPUT, GENERATOR,
# CXX_COMPILER, C_COMPILER, TOOLCHAIN_FILE (may be empty), BUILD_TYPE.
foreach(variable BUILD_DIR SOURCE_DIR WORK_DIR INPUT GENERATOR CXX_COMPILER C_COMPILER)
  if(NOT DEFINED ${variable})
    message(FATAL_ERROR "RunConsumer.cmake: ${variable} is not set")
  endif()
endforeach()

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT result EQUAL 0)
    string(REPLACE ";" " " command "${ARGN}")
    message(FATAL_ERROR "failed (${result}): ${command}\n${out}\n${err}")
  endif()
  set(run_output "${out}" PARENT_SCOPE)
endfunction()

# Nothing of an earlier run is reused.
file(REMOVE_RECURSE ${WORK_DIR})
set(prefix ${WORK_DIR}/prefix)
run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})

# What the program must print for the input (its header: width, height).
set(expected "width: 101\nheight: 55\nbits-per-pixel: 24\n")

# 1. find_package(psdfilter)
set(configure ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${WORK_DIR}/cmake-build -G ${GENERATOR}
    -DCMAKE_CXX_COMPILER=${CXX_COMPILER} -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_BUILD_TYPE=${BUILD_TYPE})
if(TOOLCHAIN_FILE)
  list(APPEND configure -DCMAKE_TOOLCHAIN_FILE=${TOOLCHAIN_FILE})
endif()
run(${configure})
run(${CMAKE_COMMAND} --build ${WORK_DIR}/cmake-build)
run(${WORK_DIR}/cmake-build/host_example ${INPUT} ${WORK_DIR}/from-cmake.psd)
string(FIND "${run_output}" "${expected}" at)
if(at LESS 0)
  message(FATAL_ERROR "find_package build printed:\n${run_output}\nexpected it to contain:\n${expected}")
endif()
message(STATUS "find_package(psdfilter) build:\n${run_output}")

# 2. pkg-config psdfilter
find_program(PKG_CONFIG pkg-config REQUIRED)
file(GLOB pc_file ${prefix}/lib*/pkgconfig/psdfilter.pc ${prefix}/lib/*/pkgconfig/psdfilter.pc)
list(GET pc_file 0 pc_file)
get_filename_component(pc_dir ${pc_file} DIRECTORY)
set(ENV{PKG_CONFIG_PATH} ${pc_dir})
set(ENV{PKG_CONFIG_LIBDIR} ${pc_dir})
run(${PKG_CONFIG} --cflags --libs psdfilter)
string(STRIP "${run_output}" flags)
separate_arguments(flags UNIX_COMMAND "${flags}")
set(compile ${CXX_COMPILER} -std=c++17)
if(TOOLCHAIN_FILE MATCHES "i386")
  list(APPEND compile -m32)
endif()
run(${compile} ${SOURCE_DIR}/host_example.cpp ${flags} -o ${WORK_DIR}/host_example_pc)
run(${WORK_DIR}/host_example_pc ${INPUT} ${WORK_DIR}/from-pkg-config.psd)
string(FIND "${run_output}" "${expected}" at)
if(at LESS 0)
  message(FATAL_ERROR "pkg-config build printed:\n${run_output}\nexpected it to contain:\n${expected}")
endif()
message(STATUS "pkg-config build:\n${run_output}")

# 3. A C99 host that loads the module at run time from pkg-config's
# moduledir and takes the host services from the stand-in host's library.
run(${PKG_CONFIG} --variable=moduledir psdfilter)
string(STRIP "${run_output}" moduledir)
run(${PKG_CONFIG} --variable=libdir psdfilter)
string(STRIP "${run_output}" libdir)
run(${PKG_CONFIG} --cflags psdfilter)
string(STRIP "${run_output}" cflags)
separate_arguments(cflags UNIX_COMMAND "${cflags}")
set(compile_c ${C_COMPILER} -std=c99 -pedantic -Wall -Wextra -Werror -D_XOPEN_SOURCE=700)
if(TOOLCHAIN_FILE MATCHES "i386")
  list(APPEND compile_c -m32)
endif()
run(${compile_c} ${SOURCE_DIR}/c_host.c ${cflags} -L${libdir} -lhostkit -Wl,-rpath,${libdir} -ldl
    -o ${WORK_DIR}/c_host)
run(${WORK_DIR}/c_host ${moduledir}/libpsdfilter.so ${INPUT} ${WORK_DIR}/from-c-host.rgb)
string(FIND "${run_output}" "${expected}" at)
if(at LESS 0)
  message(FATAL_ERROR "the C host printed:\n${run_output}\nexpected it to contain:\n${expected}")
endif()
message(STATUS "C host:\n${run_output}")

# 4. The installed tool finds its module, has its man page and delivers
# the pixels the C host received.
file(GLOB man_page ${prefix}/share/man/man1/psdfilter.1.gz)
if(EXISTS ${prefix}/bin/psdfilter)
  run(${prefix}/bin/psdfilter info ${INPUT})
  string(FIND "${run_output}" "width: 101" at)
  if(at LESS 0)
    message(FATAL_ERROR "the installed psdfilter printed:\n${run_output}")
  endif()
  if(NOT man_page)
    message(FATAL_ERROR "no man page installed")
  endif()
  message(STATUS "installed psdfilter info:\n${run_output}")
  run(${prefix}/bin/psdfilter load --quiet --bpp 24 ${INPUT} ${WORK_DIR}/from-tool.pam)
  file(READ ${WORK_DIR}/from-tool.pam tool_hex HEX)
  string(FIND "${tool_hex}" "454e444844520a" header_end)  # "ENDHDR\n"
  math(EXPR pixels_at "${header_end} + 14")
  string(SUBSTRING "${tool_hex}" ${pixels_at} -1 tool_pixels)
  file(READ ${WORK_DIR}/from-c-host.rgb c_host_pixels HEX)
  if(header_end LESS 0 OR NOT tool_pixels STREQUAL c_host_pixels)
    message(FATAL_ERROR "the C host's pixels differ from psdfilter load's")
  endif()
  message(STATUS "the C host's pixels equal psdfilter load's")
endif()
