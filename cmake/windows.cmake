# The Windows (x64) build: cross-built with mingw-w64 (cmake/mingw-w64-x86_64.cmake)
# and run under wine by ctest. Included from the top-level CMakeLists.txt.

# Windows 10 APIs, the wide (W) functions by default, and <windows.h> without
# its min/max macros or its rarely used parts.
add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00 UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX
                        _POSIX_THREAD_SAFE_FUNCTIONS) # localtime_r

# Test programs are listed when ctest runs, through wine, not while building:
# a build needs no wine prefix.
set(CMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE PRE_TEST)

# reelhouse-VERSION-windows-x64.zip: the programs (stripped), Qt's DLLs and the
# plugins it loads from beside the executable, the licence texts and a README.
# Called at the end of the top-level CMakeLists.txt, once the programs exist.
function(reelhouse_windows_zip)
  set(REELHOUSE_ZIP_NAME reelhouse-${PROJECT_VERSION}-windows-x64)
  find_program(REELHOUSE_STRIP NAMES x86_64-w64-mingw32-strip REQUIRED)
  if(NOT TARGET reelhouse)
    return()
  endif()
  # Qt's DLLs and plugins beside the programs in the build folder too, so that
  # the program and the window's tests run from there under wine.
  foreach(dll Qt6Core Qt6Gui Qt6Widgets Qt6Test)
    file(COPY ${QT6_INSTALL_PREFIX}/bin/${dll}.dll DESTINATION ${CMAKE_BINARY_DIR})
  endforeach()
  file(COPY ${QT6_INSTALL_PREFIX}/plugins/platforms/qwindows.dll ${QT6_INSTALL_PREFIX}/plugins/platforms/qoffscreen.dll
       DESTINATION ${CMAKE_BINARY_DIR}/platforms)
  file(COPY ${QT6_INSTALL_PREFIX}/plugins/styles/qwindowsvistastyle.dll DESTINATION ${CMAKE_BINARY_DIR}/styles)
  string(REPLACE ";" "," prefixes "${REELHOUSE_WIN_PREFIXES}")
  add_custom_target(windows-zip
    COMMAND ${CMAKE_COMMAND}
      -DNAME=${REELHOUSE_ZIP_NAME}
      -DOUT=${CMAKE_BINARY_DIR}
      -DPROGRAMS=$<TARGET_FILE:reelhouse>,$<TARGET_FILE:reelhouse-client>
      -DQT=${QT6_INSTALL_PREFIX}
      -DPREFIXES=${prefixes}
      -DSTRIP=${REELHOUSE_STRIP}
      -DSOURCE=${PROJECT_SOURCE_DIR}
      -P ${PROJECT_SOURCE_DIR}/cmake/windows_zip.cmake
    DEPENDS reelhouse reelhouse-client
    COMMENT "Packing ${REELHOUSE_ZIP_NAME}.zip"
    VERBATIM)
endfunction()
