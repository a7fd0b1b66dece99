# Precompiled headers: the heavy outside headers (the standard library, Qt Core, nlohmann-json
# and, for tests, GoogleTest) are parsed once per target instead of once per source.
# scripts/build.sh sets the compiler cache's sloppiness so cached objects built with them are
# reused.
# Off by default: objects built with precompiled headers are never shared with the other build
# folders through the compiler cache, which costs more than it saves while most of the tree is
# already cached. A cold build (a fresh clone with an empty cache) gains from it.
option(VANTOLI_PCH "Precompile the heavy outside headers of the libraries and test programs" OFF)
# Qt's lower-case keywords (signals, slots, emit, foreach) are macros that would reach every
# source through the precompiled Qt headers and break plain names such as `slots`. Every build
# goes without them, so code that builds here builds with precompiled headers too: Qt classes
# write Q_SIGNALS, Q_SLOTS and Q_EMIT instead.
add_compile_definitions(QT_NO_KEYWORDS)

set(VANTOLI_PCH_HEADERS
  <algorithm> <atomic> <chrono> <condition_variable> <cstdint> <deque> <filesystem> <functional>
  <map> <memory> <mutex> <optional> <set> <string> <string_view> <thread> <utility> <vector>
  <QByteArray> <QString> <QStringList> <QVariant> <QVariantList> <QVariantMap>
  <nlohmann/json.hpp>)

# Gives `target` the shared headers and any further ones named after it.
function(vantoli_pch target)
  if(VANTOLI_PCH)
    target_precompile_headers(${target} PRIVATE ${VANTOLI_PCH_HEADERS} ${ARGN})
  endif()
endfunction()
