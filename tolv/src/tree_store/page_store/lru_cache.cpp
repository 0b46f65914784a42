#include "tolv/src/tree_store/page_store/lru_cache.h"

#include "tolv/src/tree_store/page_store/cached_file.h"

namespace tolv {

// The instance the read cache and the write buffer use, compiled once.
template class LruCache<PageBuffer>;

}  // namespace tolv
