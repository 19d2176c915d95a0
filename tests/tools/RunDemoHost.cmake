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
  "files: .*\\\\hello.exe \\(an executable of [0-9]+ bytes this host built\\), .*\\\\helper.dll \\(a DLL\\) and .*\\\\readme.txt are on the demo volume: ok"
  "providers: the fingerprint and version providers turned on through the configuration store, .*: ok"
  "providers: basic facts of .*\\\\hello.exe: file.type 2 \\(an executable\\), file.size [0-9]+, (volume.guid {[-0-9A-F]+}, file.ntfs_id [0-9]+|on a volume without a GUID name): ok"
  "providers: fingerprint.md5 [0-9A-F]+, fingerprint.sha256 [0-9A-F]+: ok"
  "providers: version.file 1.2.3.4, version.description \"Demo greeter\", version.product_name \"zsdk demo\", version.publisher \"Contoso\": ok"
  "hash: the SDK hashes .*\\\\readme.txt: MD5 [0-9A-F]+, SHA-256 [0-9A-F]+. for hello.exe it gives the fingerprint provider's digests: ok"
  "cache: .*\\\\hello.exe saved to zcache.db and found again by path: [0-9]+ properties, its fingerprint and version.file 1.2.3.4 among them: ok"
  "cache: it knows the volumes .*{[-0-9A-F]+} \\([A-Z]:, NTFS\\).* and under .*\\\\\\*\\* .*hello.exe.*: ok"
  "filecache: .* walked in the background: [0-9]+ files, 2 of them images \\(.*\\\\hello.exe, .*\\\\helper.dll\\), [0-9]+ found in the property cache and [0-9]+ described by the providers and saved there, in [0-9]+ ms: ok"
  "filecache: the property cache lists .*\\\\readme.txt among the files known not to be images: ok"
  "filecache: the cache lists under .*hello.exe \\(an executable, version 1.2.3.4\\), .*helper.dll \\(a DLL, version 1.2.3.4\\): ok"
  "process: a snapshot of the process table holds 0 processes .*: ok"
  "recorder: the policy of all five layers, and .*setup.exe with its properties and the rules the policy selects for it, recorded for this session in ztt.db: ok"
  "recorder: read back from ztt.db: this machine among its machines, this session among the machine's [0-9]+, with [0-9]+ recording threads: ok"
  "recorder: the JSON-dump recorder wrote the same as files named by their MD5: [1-9][0-9]* under zsdk_policies and [1-9][0-9]* under zsdk_processes beside the kit: ok"
  "tester: started with the SDK, it logs every call-back it gets. its test rule tester_type.*: ok"
  "sdk: stopped: ok"
  "tester: the log holds [0-9]+ lines of its event call-back, one for \"demo.hello\": ok"
  "log: [0-9]+ lines in .*zsdk-demo.log, with [0-9]+ warnings or errors, each a fallback this start expects")
foreach(step IN LISTS steps)
  if(output MATCHES "(^|\n)${step}(\n|$)")
    continue()
  endif()
  # Under Wine a step the system cannot take says why and is skipped.
  string(REGEX MATCH "^[a-z]+" area "${step}")
  if(EMULATOR AND output MATCHES "(^|\n)${area}: [^\n]*: skipped(\n|$)")
    continue()
  endif()
  string(APPEND failures "no line matches: ${step}\n")
endforeach()
if(NOT EMULATOR AND output MATCHES "(^|\n)([a-z]+: [^\n]*: skipped)(\n|$)")
  string(APPEND failures "a step was skipped: ${CMAKE_MATCH_2}\n")
endif()

# A step that fails says so in its status name; the host prints none when all is well.
string(CONCAT failed "(not found|parse error|cannot open|invalid argument|wrong state|not set up|not an image"
       "|not offered|cannot convert|out of memory|operation failed|no more|already exists|entry point missing"
       "|status [0-9]+)")
if(output MATCHES "(^|\n)([a-z]+: [^\n]*: ${failed})(\n|$)")
  string(APPEND failures "a step failed: ${CMAKE_MATCH_2}\n")
endif()

# The same bytes of a domain give the same id; other bytes another.
if(output MATCHES "ids: [^\n]* gives ([0-9]+) for [^\n]* and ([0-9]+) for [^\n]*, then ([0-9]+) again")
  if(CMAKE_MATCH_1 STREQUAL CMAKE_MATCH_2 OR NOT CMAKE_MATCH_1 STREQUAL CMAKE_MATCH_3)
    string(APPEND failures "ids ${CMAKE_MATCH_1}, ${CMAKE_MATCH_2}, ${CMAKE_MATCH_3}: wanted two ids, then the first again\n")
  endif()
endif()

# The digests the SDK printed are those of the file the host put on its volume (on Linux, the
# folder beside it that backs drive C:).
get_filename_component(host_dir ${HOST} DIRECTORY)
set(readme ${host_dir}/demo-volume-c/Demo/readme.txt)
if(NOT EMULATOR AND EXISTS ${readme})
  file(MD5 ${readme} md5)
  file(SHA256 ${readme} sha256)
  string(TOUPPER "${md5}" md5)
  string(TOUPPER "${sha256}" sha256)
  if(NOT output MATCHES "readme.txt: MD5 ${md5}, SHA-256 ${sha256};")
    string(APPEND failures "wanted readme.txt's MD5 ${md5} and SHA-256 ${sha256}\n")
  endif()
endif()

if(failures)
  message(FATAL_ERROR "${failures}--- host output ---\n${output}--- kit log ---\n${log}")
endif()
