// The layer's one rule for an object a thread may still use when that thread
// would not stop within its bound (a streamer stuck in the program's
// callback, a backend that hangs in close): the object is abandoned, left
// alive for good with all it owns, never freed under the running thread.
// What it costs is its memory; it is not reached again.
#pragma once

#include <memory>

namespace soundlib {

template <typename T> void abandon(std::unique_ptr<T> object) { (void)object.release(); }

} // namespace soundlib
