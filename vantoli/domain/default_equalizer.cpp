/*
 * Gives the header's constant its single definition, from a build macro.
 */
#include "vantoli/domain/default_equalizer.h"

#ifndef VANTOLI_EQ_PLUGIN_NAME
#define VANTOLI_EQ_PLUGIN_NAME ""
#endif

namespace vantoli {

const char DEFAULT_EQ_PLUGIN_NAME[] = VANTOLI_EQ_PLUGIN_NAME;

}  // namespace vantoli
