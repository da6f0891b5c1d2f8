#pragma once

// The configuration the program carries: title, pages, search methods and the include that names the
// maker's full configuration. JSON with /* */ comments.
extern const char* const builtin_config_text;
