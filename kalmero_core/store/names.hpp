// Safe file names, reserved device names, unique result stamps and output paths.
#pragma once

namespace kalmero_core::store {}  // namespace kalmero_core::store
