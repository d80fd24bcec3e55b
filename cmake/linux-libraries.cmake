# How the Linux executables get libcurl, OpenSSL and the C++ libraries and runtime.
#
# Debian's libcurl4-openssl is built for every protocol and brings some 30 shared libraries
# (GnuTLS, Kerberos, LDAP, SSH, ...) into the agent's memory, though the agent speaks only HTTP and
# HTTPS through OpenSSL. scripts/install-deps.sh builds a static libcurl with just that from
# Debian's source package into AGENT_LINUX_DEPS, and the C++ libraries Debian ships only shared;
# every target links them when they are there, Debian's shared ones otherwise.
#
# The shipped executables (agent_link_static) also take OpenSSL, libstdc++ and libgcc as static
# libraries, with unused sections dropped and relative relocations packed: a shared library's
# symbol tables, relocated data and partly used pages stay resident in every process, where a
# static link keeps only what the agent calls. glibc stays shared (name service modules for user
# names). Tests and tools keep Debian's shared OpenSSL: cpp-httplib, which they use, is linked
# against it, and one process must not carry two copies.

if(DEFINED ENV{AGENT_LINUX_DEPS})
  set(agent_linux_deps_default $ENV{AGENT_LINUX_DEPS})
elseif(DEFINED ENV{XDG_CACHE_HOME})
  set(agent_linux_deps_default $ENV{XDG_CACHE_HOME}/agent-linux-deps)
else()
  set(agent_linux_deps_default $ENV{HOME}/.cache/agent-linux-deps)
endif()
set(AGENT_LINUX_DEPS ${agent_linux_deps_default} CACHE PATH
    "Where scripts/install-deps.sh builds libcurl and the C++ library archives")

# OpenSSL as the linking executable asks for it: static where AGENT_STATIC_LINK is set on it.
string(REGEX REPLACE "\\.so$" ".a" agent_ssl_archive "${OPENSSL_SSL_LIBRARY}")
string(REGEX REPLACE "\\.so$" ".a" agent_crypto_archive "${OPENSSL_CRYPTO_LIBRARY}")
set(agent_static_openssl FALSE)
if(EXISTS ${agent_ssl_archive} AND EXISTS ${agent_crypto_archive})
  set(agent_static_openssl TRUE)
  add_library(agent_crypto_static STATIC IMPORTED)
  set_target_properties(agent_crypto_static PROPERTIES IMPORTED_LOCATION ${agent_crypto_archive}
    INTERFACE_INCLUDE_DIRECTORIES "${OPENSSL_INCLUDE_DIR}" INTERFACE_LINK_LIBRARIES "${CMAKE_DL_LIBS};Threads::Threads")
  add_library(agent_ssl_static STATIC IMPORTED)
  set_target_properties(agent_ssl_static PROPERTIES IMPORTED_LOCATION ${agent_ssl_archive}
    INTERFACE_LINK_LIBRARIES agent_crypto_static)
endif()
set(agent_static_wanted "$<AND:$<BOOL:${agent_static_openssl}>,$<BOOL:$<TARGET_PROPERTY:AGENT_STATIC_LINK>>>")
add_library(agent_openssl_crypto INTERFACE)
target_link_libraries(agent_openssl_crypto INTERFACE
  "$<IF:${agent_static_wanted},agent_crypto_static,OpenSSL::Crypto>")
add_library(agent_openssl_ssl INTERFACE)
target_link_libraries(agent_openssl_ssl INTERFACE "$<IF:${agent_static_wanted},agent_ssl_static,OpenSSL::SSL>")

if(EXISTS ${AGENT_LINUX_DEPS}/lib/libcurl.a)
  message(STATUS "libcurl: ${AGENT_LINUX_DEPS}/lib/libcurl.a (HTTP and HTTPS over OpenSSL, static)")
  # The headers are those of Debian's libcurl4-openssl-dev, from the same source, so the compile
  # flags (and every cached object) stay the same with either library.
  # libcurl opens sockets and socket pairs without close-on-exec: its calls go through wrappers
  # that add it (src/platform/linux/cloexec_sockets.cc), listed after the archive so that the
  # archive's references find them.
  add_library(CURL::libcurl STATIC IMPORTED)
  set_target_properties(CURL::libcurl PROPERTIES IMPORTED_LOCATION ${AGENT_LINUX_DEPS}/lib/libcurl.a
    INTERFACE_LINK_LIBRARIES "agent_cloexec_sockets;agent_openssl_ssl;Threads::Threads"
    INTERFACE_LINK_OPTIONS "LINKER:--wrap=socket,--wrap=socketpair")
else()
  message(STATUS "libcurl: Debian's (no ${AGENT_LINUX_DEPS}/lib/libcurl.a; scripts/install-deps.sh builds it)")
  find_package(CURL REQUIRED)
endif()

# Debian ships fmt, spdlog and date's time zone library only as shared libraries, which need the
# shared C++ runtime; the install script builds them as archives, and re2 and pugixml come as
# archives from Debian. Every target links these (the headers and definitions stay Debian's), and
# the shipped executables the C++ runtime statically, when all of them are there.
set(agent_cxx_archives fmt spdlog date-tz)
set(agent_static_cxx TRUE)
foreach(name IN LISTS agent_cxx_archives)
  if(NOT EXISTS ${AGENT_LINUX_DEPS}/lib/lib${name}.a)
    set(agent_static_cxx FALSE)
  endif()
endforeach()
find_file(agent_re2_archive libre2.a PATHS ${RE2_LIBRARY_DIRS} NO_DEFAULT_PATH)
if(NOT agent_re2_archive OR NOT TARGET pugixml::static)
  set(agent_static_cxx FALSE)
endif()
if(agent_static_cxx)
  foreach(target fmt::fmt spdlog::spdlog date::date-tz)
    string(REGEX REPLACE "^.*::" "" name ${target})
    get_target_property(configurations ${target} IMPORTED_CONFIGURATIONS)
    foreach(configuration IN LISTS configurations)
      set_target_properties(${target} PROPERTIES IMPORTED_LOCATION_${configuration} ${AGENT_LINUX_DEPS}/lib/lib${name}.a)
      set_property(TARGET ${target} PROPERTY IMPORTED_SONAME_${configuration})
    endforeach()
  endforeach()
  set_property(TARGET PkgConfig::RE2 PROPERTY INTERFACE_LINK_LIBRARIES ${agent_re2_archive})
  set_property(TARGET pugixml::pugixml PROPERTY INTERFACE_LINK_LIBRARIES pugixml::static)
  # The archives keep the imported targets' kind (shared), for which CMake would write the cache
  # folder into every executable as a library search path; nothing here needs one.
  set(CMAKE_SKIP_BUILD_RPATH ON)
else()
  message(STATUS "C++ libraries: Debian's shared ones (scripts/install-deps.sh builds the archives)")
endif()

# The static runtime is left out of sanitizer and fuzz builds, whose runtimes expect the shared one.
function(agent_link_static target)
  set_target_properties(${target} PROPERTIES AGENT_STATIC_LINK ON)
  target_link_options(${target} PRIVATE LINKER:--gc-sections LINKER:-z,pack-relative-relocs)
  if(agent_static_cxx AND NOT agent_sanitize_flags)
    target_link_options(${target} PRIVATE -static-libstdc++ -static-libgcc)
  endif()
endfunction()
