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
separate_arguments(extra UNIX_COMMAND "${EXTRA_FLAGS}")
execute_process(COMMAND ${C_COMPILER} ${SOURCE} -o ${OUTPUT} ${flags} ${extra} RESULT_VARIABLE rc)
if(rc)
  message(FATAL_ERROR "building ${SOURCE} against the install failed: ${rc}")
endif()
