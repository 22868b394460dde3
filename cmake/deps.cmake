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
pkg_check_modules(STB REQUIRED IMPORTED_TARGET stb)
# QR codes of links a phone opens (translate mode).
pkg_check_modules(QRENCODE REQUIRED IMPORTED_TARGET libqrencode)
pkg_check_modules(LIBZIP REQUIRED IMPORTED_TARGET libzip)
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
# The plug-ins' WebAssembly interpreter (C++17 headers; only platform/wasm
# includes them).
find_package(wabt REQUIRED)
# Bluetooth peripherals through the system's Bluetooth service over D-Bus.
find_package(sdbus-c++ REQUIRED)
