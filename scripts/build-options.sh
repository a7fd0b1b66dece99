# Sourced by the build scripts: the CMake options every build folder takes from the environment,
# and the build folders of the sanitizer suite (the normal compiler) and of the fuzz programs (clang).
#   VANTOLI_WERROR=1      warnings are errors
#   VANTOLI_LINE_TABLES=1 only line tables as debug information (a faster cold build)
#   VANTOLI_PCH=1         precompiled headers (a faster cold build; ccache shares fewer objects)
# These take effect when a build folder is configured, that is when it is new.
build_options=()
if [ "${VANTOLI_WERROR:-0}" = "1" ]; then build_options+=(-DVANTOLI_WERROR=ON); fi
if [ "${VANTOLI_LINE_TABLES:-0}" = "1" ]; then build_options+=(-DVANTOLI_LINE_TABLES=ON); fi
if [ "${VANTOLI_PCH:-0}" = "1" ]; then build_options+=(-DVANTOLI_PCH=ON); fi

# The sanitizer suite: the tests under AddressSanitizer and UndefinedBehaviorSanitizer, with the
# compiler of the normal build (the benchmarks measure nothing useful under the sanitizers).
sanitize_build_dir="$here/build-asan"
sanitize_options=(-DCMAKE_BUILD_TYPE=Debug -DVANTOLI_SANITIZE=ON -DVANTOLI_BUILD_BENCH=OFF)

# The fuzz programs: clang for libFuzzer, the same sanitizers, the libraries and nothing else.
fuzz_build_dir="$here/build-fuzz"
# -O1, as libFuzzer builds usually are: it compiles faster than -O2, which the sanitizers' checks
# would mostly eat up anyway.
fuzz_options=(-DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo
              "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O1 -g -DNDEBUG" "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g -DNDEBUG"
              -DVANTOLI_FUZZ=ON -DVANTOLI_BUILD_TESTS=OFF -DVANTOLI_BUILD_BENCH=OFF)
