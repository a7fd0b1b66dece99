# Sourced by the build scripts: the CMake options every build folder takes from the environment,
# and the one build folder of the sanitizer suite and the fuzz programs (clang).
#   VANTOLI_WERROR=1      warnings are errors
#   VANTOLI_LINE_TABLES=1 only line tables as debug information (a faster cold build)
#   VANTOLI_PCH=1         precompiled headers (a faster cold build; ccache shares fewer objects)
#   VANTOLI_OPTIMISE=-O1  the code under test at that level instead of the build type's (a faster
#                         cold build of the tests; the benchmarks then measure -O1 code)
# These take effect when a build folder is configured, that is when it is new.
build_options=()
if [ "${VANTOLI_WERROR:-0}" = "1" ]; then build_options+=(-DVANTOLI_WERROR=ON); fi
if [ "${VANTOLI_LINE_TABLES:-0}" = "1" ]; then build_options+=(-DVANTOLI_LINE_TABLES=ON); fi
if [ "${VANTOLI_PCH:-0}" = "1" ]; then build_options+=(-DVANTOLI_PCH=ON); fi
if [ -n "${VANTOLI_OPTIMISE:-}" ]; then build_options+=("-DVANTOLI_OPTIMISE=$VANTOLI_OPTIMISE"); fi

# One clang build folder serves the sanitizer suite and the fuzz programs: every library, test
# program and fuzz program under AddressSanitizer and UndefinedBehaviorSanitizer, the libraries
# instrumented for libFuzzer's coverage. Built once, it costs one build where two builds of the
# whole tree (the suite with GCC, the fuzz programs with clang) took twice the time. -O1, as
# libFuzzer builds usually are: it compiles faster than -O2, whose gains the sanitizers' checks
# mostly eat up, and runs the suite faster than -O0. Assertions stay on. No benchmarks: they
# measure nothing useful under the sanitizers.
sanitize_build_dir="$here/build-asan"
sanitize_options=(-DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo
                  "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O1 -g" "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g"
                  -DVANTOLI_SANITIZE=ON -DVANTOLI_FUZZ=ON -DVANTOLI_BUILD_TESTS=ON -DVANTOLI_BUILD_BENCH=OFF)
# VANTOLI_FUZZ_COVERAGE=0 builds the libraries without libFuzzer's coverage (CI's short smoke run
# does without it; scripts/fuzz.sh build and run turn it on again in the same folder).
if [ "${VANTOLI_FUZZ_COVERAGE:-1}" = "0" ]; then sanitize_options+=(-DVANTOLI_FUZZ_COVERAGE=OFF); fi
fuzz_build_dir="$sanitize_build_dir"
fuzz_options=("${sanitize_options[@]}")
