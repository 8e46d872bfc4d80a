# 32-bit Windows with Debian's clang and lld for mingw-w64's runtime, and
# GCC's C++ runtime (g++-mingw-w64-i686, its posix thread model, as
# GoogleTest needs std::mutex). lld, not GNU ld, as only it writes Control
# Flow Guard's tables and the CET-compatible mark. Tests run under Wine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(triple i686-w64-mingw32)
set(CMAKE_C_COMPILER clang)
set(CMAKE_CXX_COMPILER clang++)
set(CMAKE_C_COMPILER_TARGET ${triple})
set(CMAKE_CXX_COMPILER_TARGET ${triple})
set(CMAKE_RC_COMPILER ${triple}-windres)
set(CMAKE_OBJCOPY ${triple}-objcopy CACHE FILEPATH "")
set(CMAKE_AR ${triple}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${triple}-ranlib CACHE FILEPATH "")
# clang does not find Debian's GCC, whose version folder is "12-posix":
# its C++ headers, and its libraries for lld.
file(GLOB gcc_dirs /usr/lib/gcc/${triple}/*-posix)
list(SORT gcc_dirs)
list(GET gcc_dirs -1 gcc)
# (Given to the link too, where they mean nothing.)
set(CMAKE_CXX_FLAGS_INIT "--start-no-unused-arguments -nostdinc++ -isystem ${gcc}/include/c++ \
-isystem ${gcc}/include/c++/${triple} -isystem ${gcc}/include/c++/backward --end-no-unused-arguments")
# GCC's driver adds the threads library of its posix model; lld takes
# libraries in any order.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-fuse-ld=lld -B${gcc} -L${gcc} -lpthread")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-fuse-ld=lld -B${gcc} -L${gcc} -lpthread")
set(CMAKE_FIND_ROOT_PATH /usr/${triple})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_CROSSCOMPILING_EMULATOR wine)
