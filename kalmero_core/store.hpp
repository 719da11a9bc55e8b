// The data store: data folders, the SQLite connection, settings, the upload registry with
// its clean-ups, and safe file names and output paths.
#pragma once

#include "kalmero_core/store/connection.hpp"
#include "kalmero_core/store/names.hpp"
#include "kalmero_core/store/uploads.hpp"
