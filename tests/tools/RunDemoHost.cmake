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
  "driver: the emulated driver will play 8 operations from .*zsdk-demo.script once the kit's policy is in force: ok"
  "host: loaded .*zsdk[^/\\\\]*"
  "log: .*: ok"
  "trust: this host's trust-level manager gives processes that explorer.exe starts level 30, the others level 10: ok"
  "sdk: started with its default plug-ins \\(the operation hub among them\\), .*the allow/deny lists, the tester, the event logger and both recorders, beside this host's .*handler and observer: ok"
  "sdk: data folder .+"
  "sdk: machine id [0-9A-F]+, session id [0-9A-F]+"
  "tester: it logs every call-back it gets. its test rule tester_type.* is in the integrator layer: ok"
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
  "env: %SystemRoot%\\\\System32\\\\drivers expands to [Cc]:\\\\[Ww]indows\\\\[Ss]ystem32\\\\drivers, .*, and the internal rule \"env_change\" is in the SDK rule layer: ok"
  "settings: \"demo\"/\"retries\" read back as 3, .* finds \"fabrikam\" without case, .*: ok"
  "identity: machine id 16 bytes \\(zclient.db\\), session id 24 bytes \\(the machine id and the boot time .*\\), as the SDK reports them: ok"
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
  "filecache: .* walked in the background in [0-9]+ ms: [0-9]+ files, 2 of them images \\(.*\\\\hello.exe, .*\\\\helper.dll\\), [0-9]+ found in the property cache, [0-9]+ described anew: ok"
  "filecache: the property cache lists .*\\\\readme.txt among the files known not to be images: ok"
  "filecache: the cache lists under .*\\\\\\*\\* .*helper.dll \\(a DLL, version 1.2.3.4\\), .*hello.exe \\(an executable, version 1.2.3.4\\): ok"
  # The story: the driver reports, the policy decides, the host sees who did.
  "recorder: this host's observer, which offers \"Z.Debug.IManager\" as the kit leaves to hosts, records the session into ztt.db through \"Z.Debug.TimeTravel\": .*: ok"
  "policy: the allow/deny list of process starts denies those from a Temp folder \\(rule \"no-starts-from-temp\"\\): ok"
  "policy: writes under C:\\\\Demo\\\\Protected go to this host's filter handler \"demo.protected\", which denies them \\(rule \"guard-protected\"\\): ok"
  "policy: DLL loads from a Tools folder meet a deny in test mode, which only reports \\(rule \"report-tool-dlls\"\\): ok"
  "policy: loaded into the integrator layer and applied: the kit sends the driver its rules: ok"
  "operation: the system starts C:\\\\Windows\\\\explorer.exe: allowed by the allow/deny list Z.Process.WBList: ok"
  "operation: explorer.exe starts C:\\\\Demo\\\\hello.exe: allowed by the allow/deny list Z.Process.WBList. trust level 30: ok"
  "operation: hello.exe starts C:\\\\Windows\\\\System32\\\\notepad.exe: allowed by the allow/deny list Z.Process.WBList. trust level 10: ok"
  "operation: hello.exe starts C:\\\\Users\\\\demo\\\\AppData\\\\Local\\\\Temp\\\\setup.exe: denied by the allow/deny list Z.Process.WBList: ok"
  "operation: hello.exe loads C:\\\\Demo\\\\Tools\\\\helper.dll: allowed: rule \"report-tool-dlls\" denies it in test mode, which only reports: ok"
  "operation: notepad.exe writes C:\\\\Demo\\\\Protected\\\\plan.txt: denied by this host's filter handler Demo.Observer#demo.protected, to which rule \"guard-protected\" sent it: ok"
  "operation: notepad.exe writes C:\\\\Demo\\\\notes.txt: allowed, nothing decided: ok"
  "operation: setup.exe, which never ran, stops: delivered, nothing to decide: ok"
  "effects: the process table holds 3 processes: explorer.exe \\(100\\), hello.exe \\(1001\\), notepad.exe \\(1002\\): ok"
  "effects: notepad.exe's ancestry: C:\\\\Windows\\\\System32\\\\notepad.exe, started by C:\\\\Demo\\\\hello.exe, started by C:\\\\Windows\\\\explorer.exe: ok"
  "effects: trust levels: hello.exe holds level 30 \\(explorer.exe started it\\), notepad.exe level 10 \\(the default\\): ok"
  "effects: this host's filter handler was asked once, about notepad.exe writes C:\\\\Demo\\\\Protected\\\\plan.txt, and denied. its event handler received filesystem#set_file_info 2, image#acquire_for_section_sync 1, process#start_process 4, process#stop_process 1: ok"
  "effects: the driver holds for notepad.exe a policy block of [1-9][0-9]* bytes with content key [0-9A-F]+, of the blocks the kit sent for 3 processes: ok"
  "recorder: ztt.db holds this session: (8 operations the driver reported and [1-9][0-9]* polic(y|ies) the kit applied, as this host's observer recorded them|no driver's operations, and all five policy layers as the host recorded them): ok"
  "recorder: read back from ztt.db: this machine among its machines, this session among the machine's [0-9]+, with [0-9]+ recording threads: ok"
  "recorder: the JSON-dump recorder wrote the same as files named by their MD5: [1-9][0-9]* under zsdk_policies and [1-9][0-9]* under zsdk_processes beside the kit: ok"
  "sdk: stopped: ok"
  "replay: the SDK started again, the driver simulator in the driver plug-in's place, with the same policy, trust levels and handlers: ok"
  "replay: the driver simulator replayed the 8 operations of session [0-9A-F]+ from ztt.db into the hub, which decided 8 of the story's 8 as before, by the same deciders: ok"
  "replay: the SDK stopped: ok"
  "tester: the log holds [0-9]+ lines of its event call-back, one for \"demo.hello\": ok"
  "log: [0-9]+ lines in .*zsdk-demo.log, with [0-9]+ warnings or errors, each a fallback the first start expects(, and [0-9]+ of the replay, which no driver answers)?")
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
