# Installs the engine into PREFIX and builds SOURCE against it with the C compiler alone, the way
# a program is built against libplctag: pkg-config for the flags.
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --component libplctag --prefix ${PREFIX}
                RESULT_VARIABLE rc OUTPUT_QUIET)
if(rc)
  message(FATAL_ERROR "install failed: ${rc}")
endif()
file(GLOB_RECURSE pc_file ${PREFIX}/libplctag.pc)
if(NOT pc_file)
  message(FATAL_ERROR "no libplctag.pc under ${PREFIX}")
endif()
get_filename_component(pc_dir ${pc_file} DIRECTORY)
set(ENV{PKG_CONFIG_PATH} ${pc_dir})
execute_process(COMMAND ${PKG_CONFIG} --cflags --libs libplctag OUTPUT_VARIABLE flags RESULT_VARIABLE rc
                OUTPUT_STRIP_TRAILING_WHITESPACE)
if(rc)
  message(FATAL_ERROR "pkg-config failed: ${rc}")
endif()
separate_arguments(flags UNIX_COMMAND "${flags}")
separate_arguments(extra UNIX_COMMAND "${EXTRA_FLAGS} ${EXTRA_LINK_FLAGS}")
execute_process(COMMAND ${C_COMPILER} ${SOURCE} -o ${OUTPUT} ${flags} ${extra} RESULT_VARIABLE rc)
if(rc)
  message(FATAL_ERROR "building ${SOURCE} against the install failed: ${rc}")
endif()

# And with CMake, through the installed package.
set(consumer ${PREFIX}/consumer)
file(MAKE_DIRECTORY ${consumer})
file(WRITE ${consumer}/CMakeLists.txt "cmake_minimum_required(VERSION 3.20)
project(read_tag C)
find_package(libplctag CONFIG REQUIRED)
add_executable(read_tag ${SOURCE})
target_link_libraries(read_tag PRIVATE libplctag::libplctag)
target_link_options(read_tag PRIVATE ${EXTRA_LINK_FLAGS})
")
execute_process(COMMAND ${CMAKE_COMMAND} -S ${consumer} -B ${consumer}/build -G ${GENERATOR}
                        -DCMAKE_C_COMPILER=${C_COMPILER} -DCMAKE_PREFIX_PATH=${PREFIX}
                        "-DCMAKE_C_FLAGS=${EXTRA_FLAGS}" "-DCMAKE_EXE_LINKER_FLAGS=${EXTRA_FLAGS}"
                RESULT_VARIABLE rc OUTPUT_QUIET)
if(NOT rc)
  execute_process(COMMAND ${CMAKE_COMMAND} --build ${consumer}/build RESULT_VARIABLE rc OUTPUT_QUIET)
endif()
if(rc)
  message(FATAL_ERROR "building ${SOURCE} with find_package(libplctag) failed: ${rc}")
endif()
file(COPY_FILE ${consumer}/build/read_tag ${OUTPUT_CMAKE})
