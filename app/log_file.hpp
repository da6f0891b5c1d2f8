#pragma once

#include <filesystem>

// "VelmorUpdater.log" in the temporary directory (TMPDIR, TMP, TEMP, else /tmp).
std::filesystem::path log_file_path();

// Creates the log file empty and installs the process-wide logger "VelmorUpdater" on it as spdlog's
// default logger. The temporary directory is shared with other users, so the file is opened without
// following a symbolic link and only accepted when it is a regular file of ours with no other name;
// anything else throws std::runtime_error.
void create_log_file_logger();
