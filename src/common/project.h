// The project's public addresses: shown by the server's answers and pages and
// opened by the launcher's help buttons.
#pragma once

#define OBX_PROJECT_URL "https://github.com/ombrel/ombrel"

inline constexpr const char *project_url = OBX_PROJECT_URL;
inline constexpr const char *project_logo_url = OBX_PROJECT_URL "/raw/main/media/logo.png";
inline constexpr const char *project_wiki_url = OBX_PROJECT_URL "/wiki";
inline constexpr const char *project_models_help_url = OBX_PROJECT_URL "/wiki#what-models-does-ombrel-support";
inline constexpr const char *project_releases_url = OBX_PROJECT_URL "/releases/latest";
