# cv_licences(<output file>)
#
# Writes the licence texts of the open-source components the program is built
# with, for the about screen: the Debian copyright file of each library it
# links, the Boost licence itself (Boost's Debian file lists every source
# file) and the licences of the browser libraries and icon sets from
# node_modules.
function(cv_licences out)
  set(text "Corvane POS is built with the following open-source components.\nEach is listed with the licence it is distributed under.\n")
  macro(cv_licence_section title body)
    string(APPEND text "\n\n==============================================================================\n${title}\n==============================================================================\n\n${body}")
  endmacro()
  set(debian
    "SQLite=libsqlite3-0" "OpenSSL=libssl3" "curl=libcurl4" "ICU=libicu72" "RE2=libre2-9"
    "libarchive=libarchive13" "fmt=libfmt9" "JSON for Modern C++=nlohmann-json3-dev"
    "cmark-gfm=libcmark-gfm0.29.0.gfm.6" "stb=libstb0" "date=libhowardhinnant-date-dev"
    "libqrencode=libqrencode4" "Avahi=libavahi-client3")
  # "Title=package" pairs, each package's licence file at before/<package>/after.
  macro(cv_licence_files pairs before after missing)
    foreach(pair IN LISTS ${pairs})
      string(REGEX REPLACE "=.*" "" name "${pair}")
      string(REGEX REPLACE "^[^=]*=" "" pkg "${pair}")
      set(file "${before}/${pkg}/${after}")
      if(EXISTS "${file}")
        file(READ "${file}" body)
      else()
        message(WARNING "licences: ${file} is missing; run scripts/setup")
        set(body "${missing} ${pkg}.\n")
      endif()
      cv_licence_section("${name}" "${body}")
    endforeach()
  endmacro()
  cv_licence_files(debian "/usr/share/doc" "copyright" "See the copyright file of the Debian package")
  set(boost_file "/usr/share/doc/libboost1.81-dev/copyright")
  set(boost "Boost Software License - Version 1.0 - August 17th, 2003\n")
  if(EXISTS "${boost_file}")
    file(READ "${boost_file}" all)
    string(FIND "${all}" " Boost Software License - Version 1.0" at)
    if(at GREATER -1)
      string(SUBSTRING "${all}" ${at} 4000 rest)
      string(FIND "${rest}" "\n\n" stop)
      string(SUBSTRING "${rest}" 0 ${stop} boost)
      string(REGEX REPLACE "\n \.\n" "\n\n" boost "${boost}")
      string(REGEX REPLACE "(^|\n) " "\\1" boost "${boost}")
      string(APPEND boost "\n")
    endif()
  endif()
  cv_licence_section("Boost (Asio, Beast, URL, Context)" "${boost}")
  set(htmx "${CMAKE_SOURCE_DIR}/node_modules/htmx.org/LICENSE")
  if(EXISTS "${htmx}")
    file(READ "${htmx}" body)
    cv_licence_section("htmx" "${body}")
  endif()
  # The pictures of the icon library (public/assets/category-icons).
  set(icon_sets "Lucide icons=lucide-static" "Tabler Icons=@tabler/icons")
  cv_licence_files(icon_sets "${CMAKE_SOURCE_DIR}/node_modules" "LICENSE" "See the licence of the npm package")
  cv_licence_section("Alpine.js" "MIT License\n\nCopyright (c) 2019-2021 Caleb Porzio and contributors\n\nPermission is hereby granted, free of charge, to any person obtaining a copy of this software and associated documentation files (the \"Software\"), to deal in the Software without restriction, including without limitation the rights to use, copy, modify, merge, publish, distribute, sublicense, and/or sell copies of the Software, and to permit persons to whom the Software is furnished to do so, subject to the following conditions:\n\nThe above copyright notice and this permission notice shall be included in all copies or substantial portions of the Software.\n\nTHE SOFTWARE IS PROVIDED \"AS IS\", WITHOUT WARRANTY OF ANY KIND, EXPRESS OR IMPLIED, INCLUDING BUT NOT LIMITED TO THE WARRANTIES OF MERCHANTABILITY, FITNESS FOR A PARTICULAR PURPOSE AND NONINFRINGEMENT. IN NO EVENT SHALL THE AUTHORS OR COPYRIGHT HOLDERS BE LIABLE FOR ANY CLAIM, DAMAGES OR OTHER LIABILITY, WHETHER IN AN ACTION OF CONTRACT, TORT OR OTHERWISE, ARISING FROM, OUT OF OR IN CONNECTION WITH THE SOFTWARE OR THE USE OR OTHER DEALINGS IN THE SOFTWARE.\n")
  file(CONFIGURE OUTPUT "${out}" CONTENT "${text}" @ONLY)
endfunction()
