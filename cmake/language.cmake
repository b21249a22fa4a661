# The language block: svutil compiles the delivered language source, and the block is
# appended to sv after every link (the linker writes a fresh sv without it).
set(SV_LANGUAGE_SOURCE ${CMAKE_SOURCE_DIR}/svutil/lang/english.txt)
set(SV_LANGUAGE_TABLE ${CMAKE_BINARY_DIR}/sorvath.lng)

add_custom_command(
  OUTPUT ${SV_LANGUAGE_TABLE}
  COMMAND svutil LNG ${SV_LANGUAGE_SOURCE} ${SV_LANGUAGE_TABLE}
  DEPENDS svutil ${SV_LANGUAGE_SOURCE}
  WORKING_DIRECTORY ${CMAKE_BINARY_DIR}
  COMMENT "Compiling the language source"
  VERBATIM)
add_custom_target(sv_language_table DEPENDS ${SV_LANGUAGE_TABLE})
add_dependencies(sv sv_language_table)

# A new table relinks sv, so the block behind it is always the current one.
set_property(TARGET sv APPEND PROPERTY LINK_DEPENDS ${SV_LANGUAGE_TABLE})
# A failed patch removes sv, so that the next build links and patches it again instead of
# taking an executable without its block as up to date.
add_custom_command(TARGET sv POST_BUILD
  COMMAND sh -c "\"$0\" LNG patch \"$1\" \"$2\" || { rm -f \"$1\"; exit 1; }"
          $<TARGET_FILE:svutil> $<TARGET_FILE:sv> ${SV_LANGUAGE_TABLE}
  WORKING_DIRECTORY ${CMAKE_BINARY_DIR}
  COMMENT "Appending the language block to sv"
  VERBATIM)
