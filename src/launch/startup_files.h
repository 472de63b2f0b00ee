// Files the engine process reads at start: the save data file, the preloaded
// story and the served pages.
#pragma once

#include <string>

// Opens (or creates, holding an empty JSON object) the save data file named by
// the savedatafile setting; ".jsondb" is appended when the name lacks it.
void open_savedata_file();

// Reads the preloadstory setting (a file, or an inline object) into the story bytes.
void load_preloaded_story();

// Reads the three page files from the program directory.
void load_served_pages(bool have_image_model);

// The browser client page with the no-script link after every no-script notice.
std::string insert_noscript_link(const std::string &page);
