#pragma once

// Start-up work that needs neither the GUI thread nor the toolkit, started before the toolkit so that it runs
// beside the toolkit's own start on another core: loading the download library, which the configuration
// needs first, and reading the font configuration, which the size of the wizard's first button waits for.
void start_warmup_beside_gui();
