// The upload registry and the clean-ups of old uploads and results.
#pragma once

namespace kalmero_core::store {}  // namespace kalmero_core::store
