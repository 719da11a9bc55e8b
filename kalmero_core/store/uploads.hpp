// The upload registry and the clean-ups of old uploads and results.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "kalmero_core/json.hpp"

namespace kalmero_core::store {

// Registers an upload, replacing whole any registration with the same `file_id` (a new
// `created_at` included). The size is measured at `path` now (0 when nothing is there);
// `meta` is stored as JSON text, "{}" when absent or empty. Database errors reach the caller.
void add_upload(const std::string& file_id, const std::string& filename, const std::filesystem::path& path,
                const std::string& kind = "", std::int64_t pages = 0,
                const std::optional<Json>& meta = std::nullopt);

// The record of `file_id` (every column, `meta` decoded; invalid stored JSON reads as {}),
// absent when there is no such upload.
std::optional<Json> get_upload(const std::string& file_id);

// Records newest first, at most `limit` after skipping `offset`, only of `kind` when it is
// given and not empty; `meta` is left as the stored text.
std::vector<Json> list_uploads(const std::optional<std::string>& kind = std::nullopt, std::int64_t limit = 500,
                                    std::int64_t offset = 0);
// How many uploads there are (of `kind` when it is given and not empty): the whole of what
// `list_uploads` pages through.
std::int64_t count_uploads(const std::optional<std::string>& kind = std::nullopt);

// Removes the registration and, with `remove_file`, its file (file errors are ignored). On a
// full disk the file goes first, so that the registration can then be removed in the space
// it freed.
void delete_upload(const std::string& file_id, bool remove_file = true);

// Registers the complete files in the uploads folder that no registration names (an upload
// cut off before it was registered, or files newer than a restored database): under the
// identifier in front of their name when it is free, with their name, size and modification
// time; a file registered meanwhile under that identifier stays as it is. One connection, one
// transaction per 500 files: safe beside uploads and the program's other work. Work files of
// uploads (".wgrywany-…") last modified before `resztki_sprzed` are removed instead: at a
// start, the ones of a run that was cut off, never those of uploads still running. Returns
// how many files were registered; never fails (a failure ends the pass). Run by `init` after
// a repair, and by the hosted application in its background work after the server answers.
int zarejestruj_nieznane_pliki(
    std::filesystem::file_time_type resztki_sprzed = std::filesystem::file_time_type::max());

// Removes the unused uploads (not in `used_ids`, with a path) whose file is missing or was
// modified before now − `keep_days` days, among the newest 100,000; each removal commits by
// itself. Never fails: a failure ends the pass. Returns how many were removed.
int cleanup_uploads(double keep_days, const std::set<std::string>& used_ids = {});

// Removes the regular files directly in the output folder, not named in `used_names`,
// modified before now − `keep_days` days; `keep_days` 0 or less removes nothing. Never
// fails: a failure ends the pass. Returns how many were removed.
int cleanup_output(double keep_days, const std::set<std::string>& used_names = {});

}  // namespace kalmero_core::store
