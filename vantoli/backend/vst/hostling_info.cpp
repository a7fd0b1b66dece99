#include "vantoli/backend/vst/hostling_info.h"

// The record is header-only; this unit keeps the module's pair of files and checks the header on
// its own.
