#include "config/builtin_config.hpp"

// Built-in configuration of the start-up error test program: an include entry that is not a text.
const char* const builtin_config_text = R"velmor_json(
{
  "toolname": "Broken Updater",
  "pages": [ { "id": "greeting", "type": "html", "title": "Never shown", "text": "" } ],
  "#include": [ 42 ]
}
)velmor_json";
