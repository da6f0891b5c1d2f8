#pragma once

// Start-up work that needs neither the GUI thread nor the toolkit's windows, started before the toolkit so that
// it runs beside the toolkit's own start on another core: filling the toolkit's table of languages, which its
// first window asks for the layout direction; loading the download library, which the configuration needs
// first; and reading the font configuration, which the size of the wizard's first button waits for.
void start_warmup_beside_gui();

// Returns once the language table is filled (at once when no warm-up was started). The table has no lock of its
// own, so the GUI thread calls this before the toolkit makes its first window.
void wait_for_language_table();
