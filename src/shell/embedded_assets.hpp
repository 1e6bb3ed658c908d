#pragma once
// The page's files as this executable embeds them (written at build time by
// the embedding step, sorted by path).

#include <cstdint>

#include "shell/assets.hpp"

namespace qs {

AssetTable embedded_assets();

}  // namespace qs
