// Skeleton: the operations are filled in next.
#include "merge.h"

namespace quillon {

int merge_init(MergeState*, uint32_t, uint32_t, uint64_t, uint32_t, uint64_t) { return -1; }
void merge_clear(MergeState*) {}
void merge_release_all(MergeState*) {}
void merge_release(MergeState* state) { merge_release_all(state); }
int merge_push(MergeState*, uint32_t, const uint8_t*, size_t, uint64_t) { return 0; }
int merge_push_lease(MergeState*, uint32_t, BufferLease*, uint64_t) { return 0; }
int merge_insert(MergeState*, uint32_t, const uint8_t*, size_t, uint64_t, BufferLease*) { return 0; }
int merge_pop(MergeState*, uint64_t, const uint8_t**, size_t*) { return 0; }
int merge_take_next(MergeState*, uint64_t, BufferLease*) { return 0; }
int merge_has_releasable(const MergeState*) { return 0; }
void merge_count_invalid(MergeState*, uint32_t) {}
void merge_snapshot_stats(const MergeState*, uint64_t, MergeStats*) {}
int merge_read_skew(const MergeState*, SkewReading*) { return 0; }

}  // namespace quillon
