# The behaviour layer's rule, checked by the product's own build: a behaviour file (src/*.cpp,
# src/*.h) includes the platform interfaces (src/platform/*.h), the other behaviour headers and
# the C++ standard library, and nothing else: no Qt, no core or backend of the platform layer,
# no scripted backend, no POSIX or other system header.
# Run as: cmake -DFILES=<a;b;...> -DSTAMP=<file> -P CheckBehaviourIncludes.cmake
cmake_minimum_required(VERSION 3.25)

# The C++20 standard library's headers, the C library's included in its <cname> form. NB: a
# header missing here fails the build with the rule's message; add it only if it is standard.
set(standard_headers
    algorithm any array atomic barrier bit bitset cassert cctype cerrno cfenv cfloat charconv
    chrono cinttypes climits clocale cmath codecvt compare complex concepts condition_variable
    coroutine csetjmp csignal cstdarg cstddef cstdint cstdio cstdlib cstring ctime cuchar cwchar
    cwctype deque exception execution filesystem format forward_list fstream functional future
    initializer_list iomanip ios iosfwd iostream istream iterator latch limits list locale map
    memory memory_resource mutex new numbers numeric optional ostream queue random ranges ratio
    regex scoped_allocator semaphore set shared_mutex source_location span sstream stack
    stdexcept stop_token streambuf string string_view syncstream system_error thread tuple
    type_traits typeindex typeinfo unordered_map unordered_set utility valarray variant vector
    version)

if(NOT FILES)
    message(FATAL_ERROR "behaviour layer rule: no behaviour files were given to check")
endif()
set(violations "")
foreach(file IN LISTS FILES)
    get_filename_component(folder "${file}" DIRECTORY)
    file(STRINGS "${file}" includes REGEX "^[ \t]*#[ \t]*include")
    foreach(line IN LISTS includes)
        if(NOT line MATCHES "[<\"]([^>\"]+)[>\"]")
            list(APPEND violations "${file}: ${line}")
            continue()
        endif()
        set(header "${CMAKE_MATCH_1}")
        if(line MATCHES "#[ \t]*include[ \t]*<")
            if(NOT header IN_LIST standard_headers)
                list(APPEND violations "${file}: ${line}")
            endif()
        elseif(header MATCHES "^platform/[A-Za-z0-9_]+\\.h$")
            # An interface header: src/platform/*.h, never one of its subfolders.
        elseif(header MATCHES "^[A-Za-z0-9_]+\\.h$" AND EXISTS "${folder}/${header}")
            # Another behaviour header beside this file.
        else()
            list(APPEND violations "${file}: ${line}")
        endif()
    endforeach()
endforeach()
if(violations)
    list(JOIN violations "\n  " text)
    message(FATAL_ERROR "behaviour layer rule broken: a behaviour file (src/*.cpp, src/*.h) may "
        "include only the platform interfaces (src/platform/*.h), the other behaviour headers and "
        "the C++ standard library; not Qt, platform/core, platform/backend, platform/scripted, "
        "platform/qt, POSIX or other system headers:\n  ${text}")
endif()
if(STAMP)
    file(TOUCH "${STAMP}")
endif()
