# Fails unless LIBRARY (a PE file) exports exactly Z_GetObject and imports only system DLLs,
# as read by the MinGW objdump (OBJDUMP).
execute_process(COMMAND ${OBJDUMP} -p ${LIBRARY} OUTPUT_VARIABLE dump RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "${OBJDUMP} cannot read ${LIBRARY}")
endif()

string(REGEX MATCH "\\[Ordinal/Name Pointer\\] Table\n([^\n]+\n)*" table "${dump}")
string(REGEX MATCHALL "\\[ *[0-9]+\\] [^\n]+" entries "${table}")
set(exports)
foreach(entry IN LISTS entries)
  string(REGEX REPLACE "\\[ *[0-9]+\\] " "" name "${entry}")
  list(APPEND exports "${name}")
endforeach()
if(NOT exports STREQUAL "Z_GetObject")
  message(FATAL_ERROR "${LIBRARY} exports [${exports}], not just Z_GetObject")
endif()

# The runtime is linked in: nothing of the compiler's own DLLs may be needed beside the library.
string(REGEX MATCHALL "DLL Name: [^\n]+" imports "${dump}")
foreach(import IN LISTS imports)
  string(REPLACE "DLL Name: " "" name "${import}")
  string(TOLOWER "${name}" lower)
  if(lower MATCHES "^(libstdc|libgcc|libwinpthread|libssp|libgomp)")
    message(FATAL_ERROR "${LIBRARY} imports ${name}; the runtime should be linked statically")
  endif()
endforeach()
message(STATUS "${LIBRARY}: exports ${exports}; imports ${imports}")
