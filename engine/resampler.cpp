#include "resampler.h"

namespace quillon {

size_t block_resampler_size(const BlockResamplerConfig&) { return 0; }
int block_resampler_create(BlockResampler**, const BlockResamplerConfig*, const BlockResamplerOps*, void*) { return -1; }
int block_resampler_push(BlockResampler*, uint64_t, uint64_t, uint64_t, uint64_t, const float*, uint32_t, uint32_t) { return -1; }
int block_resampler_run(BlockResampler*, uint64_t, BlockSinkFn, void*, RunStats*) { return -1; }
int block_resampler_finish(BlockResampler*, uint64_t, uint64_t) { return -1; }
int block_resampler_schedule_ratio(BlockResampler*, uint64_t, uint64_t, double) { return -1; }
int block_resampler_reset(BlockResampler*, uint64_t, uint64_t, uint64_t, uint64_t) { return -1; }
int block_resampler_destroy(BlockResampler*) { return -1; }
bool resampler_library_supported(const char*) { return false; }
int resampler_backend_create(ResamplerBackend**, const BlockResamplerConfig*, uint32_t, int64_t, int64_t, ResamplerBudgetReport*) { return -1; }
BlockResampler* resampler_backend_engine(ResamplerBackend*) { return nullptr; }
int resampler_backend_destroy(ResamplerBackend*) { return -1; }
int backend_process(void*, const float*, uint32_t, float*, uint32_t, double, bool, uint32_t*, uint32_t*) { return -1; }
int backend_reset(void*) { return -1; }
int resampler_create(ResamplerStage**, uint32_t, uint32_t, uint32_t, uint32_t) { return -1; }
bool resampler_overloaded(const ResamplerStage*) { return false; }
int resampler_push(ResamplerStage*, const float*, uint32_t, uint64_t) { return -1; }
int resampler_pull(ResamplerStage*, float*, uint32_t, uint64_t*) { return -1; }
int resampler_flush(ResamplerStage*, uint64_t) { return -1; }
int resampler_reset(ResamplerStage*) { return -1; }
int resampler_destroy(ResamplerStage*) { return -1; }
void resampler_accept_block(void*, const OutputBlock&) {}

}  // namespace quillon
