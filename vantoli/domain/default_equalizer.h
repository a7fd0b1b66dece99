#pragma once

// The default equaliser plug-in's name: five upper-case letters that its file's stem contains.
// The effects side finds the downloaded plug-in by it, and the chain window knows the plug-in's
// editor by it; one value, set by the build, serves both.

namespace vantoli {

extern const char DEFAULT_EQ_PLUGIN_NAME[];

}  // namespace vantoli
