# Fails when a source declares or uses a name C++ reserves for the implementation: one that begins
# with an underscore and a capital letter, or that holds a double underscore anywhere. Such a name
# may clash with a macro or a built-in of the compiler or the standard library at any upgrade.
# It fails as well on a catch block with nothing in its braces, not even a comment: a failure
# swallowed without a word. Where silence is right, a comment inside the braces says why.
# Run as a script:
#   cmake -DROOT=<source dir> -P cmake/CheckNames.cmake
# It reads the C and C++ sources of vantoli/, hostling/, crossmere/, tests/, bench/ and fuzz/
# (not tests/names/fixture/, the check's own faulty tree, nor installed packages in node_modules/), with string and character literals
# and comments left out. The names the compiler, the sanitizers and the system headers give (a
# built-in, a platform macro) are the implementation's own and pass.
if(NOT ROOT)
  message(FATAL_ERROR "CheckNames: ROOT is not set")
endif()

# Names the implementation provides, whole or by their beginning.
set(_allowed_names
  _WIN32 _WIN64 _MSC_VER _DEBUG _Exit _Pragma _Bool _Static_assert _Alignas _Alignof _Atomic
  _Noreturn _Thread_local _Generic _GNU_SOURCE _FILE_OFFSET_BITS _LARGEFILE64_SOURCE _IONBF _IOLBF
  _IOFBF __m128 __m128i __m128d __m256 __m256i __int128 __attribute__ __declspec __stdcall __cdecl
  __cplusplus __asm__ __asm __volatile__ __restrict __restrict__ __inline __extension__ __typeof__
  __func__ __FUNCTION__ __PRETTY_FUNCTION__ __FILE__ __LINE__ __DATE__ __TIME__ __COUNTER__
  __VA_ARGS__ __VA_OPT__ __null __OPTIMIZE__ __LP64__ __APPLE__ __unix__ __linux__ __linux
  __x86_64__ __aarch64__ __i386__ __environ __errno_location)
set(_allowed_prefixes
  __builtin_ __tsan_ __asan_ __lsan_ __msan_ __ubsan_ __sanitizer_ __cxa_ __has_ __SANITIZE_
  __cpp_ __GNUC __clang __STDC __GLIBC __GLIBCXX _GLIBCXX_ __ORDER_ __BYTE_ORDER __SIZEOF_ __SSE
  __AVX __ARM_ _SC_ _PC_ _CS_ _POSIX_ _XOPEN_ _M_)

function(_is_allowed name out)
  list(FIND _allowed_names "${name}" i)
  if(i GREATER -1)
    set(${out} TRUE PARENT_SCOPE)
    return()
  endif()
  foreach(p IN LISTS _allowed_prefixes)
    string(FIND "${name}" "${p}" at)
    if(at EQUAL 0)
      set(${out} TRUE PARENT_SCOPE)
      return()
    endif()
  endforeach()
  set(${out} FALSE PARENT_SCOPE)
endfunction()

# A line that may hold such a name; only the files with one are read whole.
set(_candidate "(^|[^A-Za-z0-9_])_[A-Z]|[A-Za-z0-9_]__")
# What the compiler does not read as names, leftmost first: raw strings (the delimiters the tree
# uses), string and character literals on one line, line and block comments.
set(_not_code
  "R\"\\(([^)]|\\)[^\"])*\\)\""
  "R\"re\\(([^)]|\\)[^r]|\\)r[^e]|\\)re[^\"])*\\)re\""
  "R\"x\\(([^)]|\\)[^x]|\\)x[^\"])*\\)x\""
  "\"([^\"\\\\\n]|\\\\.)*\""
  "'([^'\\\\\n]|\\\\.)*'"
  "//[^\n]*"
  "/\\*([^*]|\\*+[^*/])*\\*+/")
list(JOIN _not_code "|" _not_code_re)

# A handler whose braces hold nothing but white space, once comments and literals stand as a mark
# (so one inside the braces counts, and a catch written inside one is none).
set(_empty_catch "(^|[^A-Za-z0-9_])catch[ \t\r\n]*\\(([^()]|\\([^()]*\\))*\\)[ \t\r\n]*[{][ \t\r\n]*[}]")
set(_probe "VANTOLI_EMPTY_CATCH_PROBE")

# The lines of the empty handlers of `text` that are code, in order: each one spelled in the
# source is marked with a probe and kept when the probe is still before it once comments and
# literals are marks (one inside a comment or a literal is taken with it).
function(_empty_catch_lines text out)
  set(lines "")
  set(rest "${text}")
  set(offset 0)
  string(REGEX MATCH "${_empty_catch}" m "${rest}")
  while(NOT m STREQUAL "")
    string(FIND "${rest}" "${m}" at)
    string(FIND "${m}" "catch" lead)
    math(EXPR pos "${offset} + ${at} + ${lead}")
    string(SUBSTRING "${text}" 0 ${pos} before)
    string(SUBSTRING "${text}" ${pos} -1 after)
    string(REGEX REPLACE "${_not_code_re}" "@" probed "${before}${_probe}${after}")
    if(probed MATCHES "${_probe}catch")
      string(REGEX MATCHALL "\n" breaks "${before}")
      list(LENGTH breaks n)
      math(EXPR line "${n} + 1")
      list(APPEND lines ${line})
    endif()
    string(LENGTH "${m}" len)
    math(EXPR skip "${at} + ${len}")
    string(SUBSTRING "${rest}" ${skip} -1 rest)
    math(EXPR offset "${offset} + ${skip}")
    string(REGEX MATCH "${_empty_catch}" m "${rest}")
  endwhile()
  set(${out} "${lines}" PARENT_SCOPE)
endfunction()

set(_globs)
foreach(top vantoli hostling crossmere tests bench fuzz)
  foreach(ext h hpp c cc cpp mm)
    list(APPEND _globs "${ROOT}/${top}/*.${ext}")
  endforeach()
endforeach()
file(GLOB_RECURSE _sources RELATIVE "${ROOT}" ${_globs})
# The browser tests' installed packages are not ours.
list(FILTER _sources EXCLUDE REGEX "^tests/names/fixture/|/node_modules/")
list(SORT _sources)

set(_faults "")
set(_catch_faults "")
foreach(src IN LISTS _sources)
  file(STRINGS "${ROOT}/${src}" _catch_lines REGEX "catch")
  if(_catch_lines)
    file(READ "${ROOT}/${src}" _text)
  endif()
  # Marking comments and literals only takes handlers away, so a source without one as written
  # needs no closer look.
  if(_catch_lines AND _text MATCHES "${_empty_catch}")
    _empty_catch_lines("${_text}" _at)
    foreach(line IN LISTS _at)
      list(APPEND _catch_faults "${src}:${line}: empty_catch")
    endforeach()
  endif()

  file(STRINGS "${ROOT}/${src}" _lines REGEX "${_candidate}")
  if(NOT _lines)
    continue()
  endif()
  file(READ "${ROOT}/${src}" _text)
  string(REGEX REPLACE "${_not_code_re}" " " _code "${_text}")
  string(REGEX MATCHALL "(^|[^A-Za-z0-9_])_[A-Z][A-Za-z0-9_]*" _lead "${_code}")
  string(REGEX MATCHALL "[A-Za-z0-9_]*__[A-Za-z0-9_]*" _double "${_code}")
  set(_seen "")
  foreach(m IN LISTS _lead _double)
    string(REGEX REPLACE "^[^A-Za-z0-9_]" "" name "${m}")
    # A number is no name (a literal's digits and suffix).
    if(name MATCHES "^[0-9]" OR name STREQUAL "")
      continue()
    endif()
    _is_allowed("${name}" ok)
    list(FIND _seen "${name}" again)
    if(NOT ok AND again EQUAL -1)
      list(APPEND _seen "${name}")
      list(APPEND _faults "${src}: ${name}")
    endif()
  endforeach()
endforeach()

set(_report "")
if(_faults)
  list(JOIN _faults "\n  " _text)
  string(APPEND _report "Names reserved to the implementation (a leading underscore and a capital, "
                        "or a double underscore):\n  ${_text}\n")
endif()
if(_catch_faults)
  list(JOIN _catch_faults "\n  " _text)
  string(APPEND _report "Catch blocks with nothing inside, not even a comment that says why the failure "
                        "may pass unreported:\n  ${_text}\n")
endif()
if(_report)
  message(FATAL_ERROR "${_report}")
endif()
