#pragma once

// Icons from the compiled resource tree, each read once per process. A form names its icons by
// resource path, and every window or dialog built from it would otherwise decode the same
// 256-pixel PNGs again and scale them again at its first paint; the tree cannot change while the
// program runs, so one decoded icon per path serves them all. Files outside the tree are read as
// Qt reads them, every time.

namespace vantoli {

// Makes PNG icons named by ":/" paths share one decoded icon per path from now on; once is enough,
// further calls change nothing. Call it where the resource tree is registered, before windows are
// built.
void install_resource_icon_engine();

// How many distinct icons have been decoded through the shared road (for tests).
int shared_resource_icon_count();
// How many files the shared road has read (for tests).
int shared_resource_icon_reads();

}  // namespace vantoli
