# Runs the demo host from a folder other than its own and checks that it ends well and that
# every step it shows printed its line and succeeded.
#   cmake -DHOST=<zsdk-host> [-DEMULATOR=<wine>] -DWORK_DIR=<folder> -P RunDemoHost.cmake
execute_process(COMMAND ${EMULATOR} ${HOST} WORKING_DIRECTORY ${WORK_DIR}
                RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE log)
# Under Wine the host's text-mode output ends its lines with CR LF.
string(REPLACE "\r" "" output "${output}")

set(failures "")
if(NOT status EQUAL 0)
  string(APPEND failures "the host ended with ${status}\n")
endif()

# One pattern a step; each must match a whole line.
set(steps
  "host: loaded .*zsdk[^/\\\\]*"
  "log: .*: ok"
  "sdk: started with the process manager, the policy store with its integrator layer, .*this host's handler and its stand-in of the SDK rule layer: ok"
  "sdk: data folder .+"
  "sdk: machine id [0-9A-F]+, session id [0-9A-F]+"
  "task: ran once on a pool thread of the task executor: ok"
  "event: \"demo.hello\" raised .*received by this host: ok"
  "policy: rule \"flag-temp-executables\" .* read again as production: ok"
  "store: rule \"flag-temp-executables\" stored in the integrator layer and read back from it: ok"
  "configs: .*read back from the store as {\"name\": \"Demo.Handler\", \"config\": {\"level\": 2}}: ok"
  "props: 4 properties written to [0-9]+ bytes of binary form and read back into a new collection, equal: ok"
  "props: as tagged text {\"pid\": \"\\*u32:4242\", .*\"file.size\": \"\\*u64:1536000\", .*}, read back into a new collection, equal: ok"
  "ids: \"demo.paths\" gives [0-9]+ for .* and [0-9]+ for .*, then [0-9]+ again for the first: ok"
  "shortnames: .* kept for the driver's list, .*: ok"
  "paths: C:\\\\Windows\\\\System32\\\\notepad.exe is \\\\Device\\\\[^ ]+\\\\Windows\\\\System32\\\\notepad.exe for the driver: ok"
  "env: %SystemRoot%\\\\System32\\\\drivers expands to [Cc]:\\\\[Ww]indows\\\\[Ss]ystem32\\\\drivers, .*, and the internal rule \"env_change\" reached the SDK rule layer: ok"
  "settings: \"demo\"/\"retries\" read back as 3, .* finds \"fabrikam\" without case, .*: ok"
  "identity: machine id 16 bytes, .*session id 24 bytes, .*, as the SDK reports it: ok"
  "rules: \"flag-temp-executables\" compiled once, then it selects .*setup.exe and leaves .*notepad.exe: ok"
  "rules: the property-conversion rules gave setup.exe demo.flagged = true: ok"
  "sdk: stopped: ok"
  "log: [0-9]+ lines in .*zsdk-demo.log, with [0-9]+ warnings or errors, each a fallback this start expects")
foreach(step IN LISTS steps)
  if(NOT output MATCHES "(^|\n)${step}(\n|$)")
    string(APPEND failures "no line matches: ${step}\n")
  endif()
endforeach()

# A step that fails says so in its status name; the host prints none when all is well.
string(CONCAT failed "(not found|parse error|cannot open|invalid argument|wrong state|not set up|out of memory"
       "|operation failed|already exists|entry point missing|status [0-9]+)")
if(output MATCHES "(^|\n)([a-z]+: [^\n]*: ${failed})(\n|$)")
  string(APPEND failures "a step failed: ${CMAKE_MATCH_2}\n")
endif()

# The same bytes of a domain give the same id; other bytes another.
if(output MATCHES "ids: [^\n]* gives ([0-9]+) for [^\n]* and ([0-9]+) for [^\n]*, then ([0-9]+) again")
  if(CMAKE_MATCH_1 STREQUAL CMAKE_MATCH_2 OR NOT CMAKE_MATCH_1 STREQUAL CMAKE_MATCH_3)
    string(APPEND failures "ids ${CMAKE_MATCH_1}, ${CMAKE_MATCH_2}, ${CMAKE_MATCH_3}: wanted two ids, then the first again\n")
  endif()
endif()

if(failures)
  message(FATAL_ERROR "${failures}--- host output ---\n${output}--- kit log ---\n${log}")
endif()
