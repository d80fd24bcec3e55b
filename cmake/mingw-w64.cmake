# Cross build for Windows x86-64 with Debian's mingw-w64 (posix threads, for std::jthread).
# AGENT_WINDOWS_DEPS names the prefix where scripts/build-windows.sh installed the libraries
# that Debian does not ship for mingw.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(agent_mingw x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${agent_mingw}-gcc-posix)
set(CMAKE_CXX_COMPILER ${agent_mingw}-g++-posix)
set(CMAKE_RC_COMPILER ${agent_mingw}-windres)

if(NOT AGENT_WINDOWS_DEPS AND DEFINED ENV{AGENT_WINDOWS_DEPS})
  set(AGENT_WINDOWS_DEPS "$ENV{AGENT_WINDOWS_DEPS}")
endif()
# try_compile runs a fresh project with this file: hand the prefix on to it.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES AGENT_WINDOWS_DEPS)

set(CMAKE_FIND_ROOT_PATH /usr/${agent_mingw} ${AGENT_WINDOWS_DEPS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config must see the cross prefix only, never the host's .pc files.
set(ENV{PKG_CONFIG_LIBDIR} "${AGENT_WINDOWS_DEPS}/lib/pkgconfig:${AGENT_WINDOWS_DEPS}/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")

# One self-contained executable: no libstdc++, libgcc or winpthread DLLs beside it.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

# Test executables run under Wine.
set(CMAKE_CROSSCOMPILING_EMULATOR wine)
