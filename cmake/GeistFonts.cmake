# The Geist and Geist Mono fonts of the desktop program, fetched at configure time with
# 'npm pack geist@<version>' into the build folder (never committed) and embedded through a
# generated resource file: :/Assets/Fonts/Geist/Geist-<Weight>.ttf and
# :/Assets/Fonts/Geist_Mono/GeistMono-<Weight>.ttf with the licence as OFL.txt beside them.
# The package's UltraLight and UltraBlack files serve as ExtraLight and ExtraBold.
# Without npm or the package the build warns and goes on; the system sans and mono fonts serve.
#
# Sets KAVEL_GEIST_QRC to the generated resource file, or to nothing.

set(KAVEL_GEIST_VERSION 1.10.0)
set(KAVEL_GEIST_QRC "")
set(_geist_dir ${CMAKE_BINARY_DIR}/geist-fonts)
set(_geist_tgz ${_geist_dir}/geist-${KAVEL_GEIST_VERSION}.tgz)
file(MAKE_DIRECTORY ${_geist_dir})

if(NOT EXISTS ${_geist_tgz})
  find_program(KAVEL_NPM npm)
  if(KAVEL_NPM)
    execute_process(COMMAND ${KAVEL_NPM} pack geist@${KAVEL_GEIST_VERSION} --silent
                    WORKING_DIRECTORY ${_geist_dir} RESULT_VARIABLE _geist_rc OUTPUT_QUIET ERROR_QUIET TIMEOUT 300)
  endif()
endif()

if(EXISTS ${_geist_tgz})
  if(NOT EXISTS ${_geist_dir}/package/LICENSE.txt)
    file(ARCHIVE_EXTRACT INPUT ${_geist_tgz} DESTINATION ${_geist_dir})
  endif()
  set(_weights Thin ExtraLight Light Regular Medium SemiBold Bold ExtraBold Black)
  set(_qrc "<RCC>\n  <qresource prefix=\"/Assets/Fonts\">\n")
  set(_complete TRUE)
  foreach(_family_spec "Geist;geist-sans;Geist" "Geist_Mono;geist-mono;GeistMono")
    list(GET _family_spec 0 _folder)
    list(GET _family_spec 1 _source)
    list(GET _family_spec 2 _prefix)
    foreach(_weight IN LISTS _weights)
      set(_from ${_weight})
      if(_weight STREQUAL "ExtraLight")
        set(_from UltraLight)
      elseif(_weight STREQUAL "ExtraBold")
        set(_from UltraBlack)
      endif()
      set(_file ${_geist_dir}/package/dist/fonts/${_source}/${_prefix}-${_from}.ttf)
      if(NOT EXISTS ${_file})
        set(_complete FALSE)
      endif()
      string(APPEND _qrc "    <file alias=\"${_folder}/${_prefix}-${_weight}.ttf\">${_file}</file>\n")
    endforeach()
    string(APPEND _qrc "    <file alias=\"${_folder}/OFL.txt\">${_geist_dir}/package/LICENSE.txt</file>\n")
  endforeach()
  string(APPEND _qrc "  </qresource>\n</RCC>\n")
  if(_complete)
    file(CONFIGURE OUTPUT ${_geist_dir}/GeistFonts.qrc CONTENT "${_qrc}")
    set(KAVEL_GEIST_QRC ${_geist_dir}/GeistFonts.qrc)
  endif()
endif()

if(NOT KAVEL_GEIST_QRC)
  message(WARNING "kavel: the Geist fonts (npm package geist@${KAVEL_GEIST_VERSION}) are not available; "
                  "the desktop program uses the system sans and mono fonts.")
endif()
