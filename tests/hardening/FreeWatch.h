// Every block this program frees through operator delete, shown to one observer first: the program's operator new
// and delete are replaced (FreeWatch.cpp), so the watch covers the standard library's strings and containers of
// every part linked in or loaded, not only the seam heap.
#pragma once

#include <cstddef>

namespace FreeWatch {

using Observer = void (*)(const void* block, size_t size, void* context);
// Null stops the watch. Frees made inside the observer itself are not shown to it.
void SetObserver(Observer observer, void* context);

}  // namespace FreeWatch
