// Linked into every fuzz program: before libFuzzer's main runs, the home and the XDG folders are
// private ones, whatever the code under test writes for the user.
#include "fuzz_support.h"

namespace {
const bool home_is_private = (vantoli::fuzz::private_home("home"), true);
}  // namespace
