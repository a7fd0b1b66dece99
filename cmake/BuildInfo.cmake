# Writes the build-information file the about window reads: the build's date (UTC). Run as a
# script after each link of the program: cmake -DOUTPUT=<file> -P cmake/BuildInfo.cmake
if(NOT OUTPUT)
  message(FATAL_ERROR "BuildInfo: OUTPUT is not set")
endif()
string(TIMESTAMP build_date "%Y-%m-%d" UTC)
file(WRITE "${OUTPUT}.tmp" "{\"build_date\": \"${build_date}\"}\n")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
