#pragma once

// The host side of the VST2 interface: the callback every plug-in that hostling opens receives.
// It is a shared library of its own so that hostling binds it when it is loaded; hostling does
// not load without it.

#include <type_traits>

#include "hostling/vst2_abi.h"

#if defined(VST_HOST_BUILDING)
#define VST_HOST_API __attribute__((visibility("default")))
#else
#define VST_HOST_API
#endif

extern "C" {

// Reaches the calling plug-in's instance through AEffect.user (its PluginRT). Answers calls that
// come before the instance is set up (a null effect or an unset user, as plug-ins call it inside
// their entry) with what needs no instance. A resize wish of the editor becomes a UiEvent of type
// 1 on the instance's UI queue. Safe on any thread of the plug-in; only one thread may push to
// one instance's queue at a time.
VST_HOST_API VstIntPtr _host_cb(AEffect* effect, std::int32_t opcode, std::int32_t index, VstIntPtr value,
                                void* ptr, float opt);

}  // extern "C"

static_assert(std::is_same_v<decltype(&_host_cb), audioMasterCallback>,
              "the host callback has the signature plug-ins call");
