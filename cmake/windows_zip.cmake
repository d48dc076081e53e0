# Lays out and packs the Windows zip (cmake -P; see cmake/windows.cmake):
#   reelhouse.exe, reelhouse-client.exe
#   Qt6Core.dll, Qt6Gui.dll, Qt6Widgets.dll
#   platforms/qwindows.dll, styles/qwindowsvistastyle.dll
#   licenses/...        Qt's licence texts and those of what it bundles, SQLiteCpp's
#   README.txt
set(stage ${OUT}/zip/${NAME})
file(REMOVE_RECURSE ${OUT}/zip)
file(MAKE_DIRECTORY ${stage}/platforms ${stage}/styles ${stage}/licenses)

string(REPLACE "," ";" PROGRAMS "${PROGRAMS}")
foreach(program IN LISTS PROGRAMS)
  get_filename_component(name ${program} NAME)
  execute_process(COMMAND ${STRIP} -o ${stage}/${name} ${program} COMMAND_ERROR_IS_FATAL ANY)
endforeach()

foreach(dll Qt6Core Qt6Gui Qt6Widgets)
  file(COPY ${QT}/bin/${dll}.dll DESTINATION ${stage})
endforeach()
file(COPY ${QT}/plugins/platforms/qwindows.dll DESTINATION ${stage}/platforms)
file(COPY ${QT}/plugins/styles/qwindowsvistastyle.dll DESTINATION ${stage}/styles)

# Qt is under the LGPL 3 (which builds on the GPL 3): its texts, and the notices
# of the libraries built into its DLLs.
file(COPY ${QT}/LICENSES/ DESTINATION ${stage}/licenses/Qt)
string(REPLACE "," ";" PREFIXES "${PREFIXES}")
foreach(prefix IN LISTS PREFIXES)
  if(EXISTS ${prefix}/LICENSES/SQLiteCpp.txt)
    file(COPY ${prefix}/LICENSES/SQLiteCpp.txt DESTINATION ${stage}/licenses)
  endif()
endforeach()

file(COPY ${SOURCE}/cmake/windows-README.txt DESTINATION ${OUT}/zip)
file(RENAME ${OUT}/zip/windows-README.txt ${stage}/README.txt)

file(REMOVE ${OUT}/${NAME}.zip)
execute_process(COMMAND ${CMAKE_COMMAND} -E tar cf ${OUT}/${NAME}.zip --format=zip ${NAME}
  WORKING_DIRECTORY ${OUT}/zip COMMAND_ERROR_IS_FATAL ANY)
message(STATUS "Windows zip: ${OUT}/${NAME}.zip")
