#pragma once

#include <filesystem>

// The log file in use: "VelmorUpdater.log" in the temporary directory (TMPDIR, TMP, TEMP, else /tmp), or
// the private place that create_log_file_logger fell back to.
std::filesystem::path log_file_path();

// Creates the log file empty and installs the process-wide logger "VelmorUpdater" on it as spdlog's
// default logger. The temporary directory is shared with other users, so the file is opened without
// following a symbolic link and only accepted when it is a regular file of ours with no other name.
// When that path cannot be used, the log goes to "VelmorUpdater.log" in the user's private runtime
// directory (XDG_RUNTIME_DIR) or in a private folder "VelmorUpdater" of the user's cache directory, and
// its first line says why; only when none of them works does it throw std::runtime_error.
void create_log_file_logger();
