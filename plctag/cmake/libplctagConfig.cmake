# CMake package of the bundled engine: find_package(libplctag) gives libplctag::libplctag.
include(CMakeFindDependencyMacro)
find_dependency(Threads)
find_dependency(fmt)
include("${CMAKE_CURRENT_LIST_DIR}/libplctagTargets.cmake")
