# Third-party libraries, found once for every package. Packages link the
# imported targets below; nothing else calls find_package.
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(fmt REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(CURL REQUIRED)
find_package(ICU 72 REQUIRED COMPONENTS uc i18n data)
find_package(LibArchive REQUIRED)
find_package(ZLIB REQUIRED)
find_package(EXPAT REQUIRED)
find_package(Boost 1.81.0 EXACT CONFIG REQUIRED COMPONENTS context url)
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
# The Public Suffix List (Debian's publicsuffix data) for sales-channel account suffixes.
pkg_check_modules(LIBPSL REQUIRED IMPORTED_TARGET libpsl)
pkg_check_modules(STB REQUIRED IMPORTED_TARGET stb)
# QR codes of links a phone opens (translate mode).
pkg_check_modules(QRENCODE REQUIRED IMPORTED_TARGET libqrencode)
pkg_check_modules(LIBZIP REQUIRED IMPORTED_TARGET libzip)
# ISA-L's igzip: the cloud restore's gunzip.
pkg_check_modules(ISAL REQUIRED IMPORTED_TARGET libisal)
# The mDNS browse of printer discovery, through the system's mDNS daemon.
pkg_check_modules(AVAHI_CLIENT REQUIRED IMPORTED_TARGET avahi-client)
# The desktop shell's window: GTK 3 with the WebKitGTK 4.1 web view.
pkg_check_modules(GTK3 REQUIRED IMPORTED_TARGET gtk+-3.0)
pkg_check_modules(WEBKITGTK REQUIRED IMPORTED_TARGET webkit2gtk-4.1)
# Debian's cmark-gfm: the core library has a pkg-config file, its GitHub
# extensions library does not.
pkg_check_modules(CMARK_GFM REQUIRED IMPORTED_TARGET libcmark-gfm)
find_library(CMARK_GFM_EXTENSIONS_LIBRARY NAMES cmark-gfm-extensions REQUIRED)
add_library(cmark_gfm INTERFACE)
target_link_libraries(cmark_gfm INTERFACE "${CMARK_GFM_EXTENSIONS_LIBRARY}" PkgConfig::CMARK_GFM)
if(CV_BUILD_TESTS)
  find_package(GTest REQUIRED)
endif()
if(CV_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()
# The plug-ins' WebAssembly decoder, validator and reference interpreter (C++17
# headers; only platform/wasm includes them).
find_package(wabt REQUIRED)
# The plug-ins' compiling WebAssembly engine: V8 of Debian's libnode, unpacked
# into the build tree by scripts/setup (see there why it is not installed) and
# linked with an rpath to that copy. Only platform/wasm's own .cpp files
# include its headers.
set(CV_LIBNODE_DIR "${CMAKE_SOURCE_DIR}/build/libnode" CACHE PATH "where scripts/setup unpacked libnode")
find_library(CV_LIBNODE_LIBRARY NAMES libnode.so.108 PATHS "${CV_LIBNODE_DIR}/usr/lib/${CMAKE_LIBRARY_ARCHITECTURE}"
             NO_DEFAULT_PATH)
if(NOT CV_LIBNODE_LIBRARY OR NOT EXISTS "${CV_LIBNODE_DIR}/usr/include/node/v8.h")
  message(FATAL_ERROR "libnode not found in ${CV_LIBNODE_DIR}: run ./scripts/setup")
endif()
add_library(libnode::v8 SHARED IMPORTED)
set_target_properties(libnode::v8 PROPERTIES IMPORTED_LOCATION "${CV_LIBNODE_LIBRARY}"
                      INTERFACE_INCLUDE_DIRECTORIES "${CV_LIBNODE_DIR}/usr/include/node")
# Bluetooth peripherals through the system's Bluetooth service over D-Bus.
find_package(sdbus-c++ REQUIRED)
