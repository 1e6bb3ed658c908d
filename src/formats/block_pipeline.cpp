/*
 * Sizes the work threads of run_block_pipeline, where 0 selects its plain loop.
 */
#include "formats/block_pipeline.hpp"

#include "platform/cpu_count.hpp"

namespace qs {

std::size_t pipeline_workers(std::uint64_t blocks, bool independent_blocks) {
  if (blocks <= 1) return 0;
  const unsigned cpus = usable_cpu_count();
  if (cpus <= 1) return 0;
  if (!independent_blocks) return 1;
  // Compared in 64 bits so a huge block count isn't truncated; 8 processors and 3 blocks give 3.
  return static_cast<std::size_t>(std::min<std::uint64_t>({cpus, kMaxPipelineWorkers, blocks}));
}

}  // namespace qs
