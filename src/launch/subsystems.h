// The launch sequence's calls into the other subsystems, one function each.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "settings/settings.h"
#include "translate/dialects.h"

// Bundle unpack and cleanup.
void call_delete_stale_unpack_dirs();
void call_unpack_to_dir(const std::string &destpath);

// GGUF analysis of one file (the program ends after it).
void call_analyze_gguf(const std::string &filename);

// Downloads a web address of a permitted type; the local file, or none when
// the value is no such address or the download failed.
std::optional<std::string> call_download_model_from_url(const std::string &url,
                                                         const std::vector<std::string> &permitted_types,
                                                         long long min_file_size);

// Display-name cleaning of file names.
std::string call_sanitize_string(const std::string &s);

// The graphical launcher: true when it ran and filled the settings record;
// false with the reason when it cannot start at all. When its file dialog
// picks a settings file, open_settings_file loads what model_param names.
bool call_run_launcher(std::string &reason, void (*open_settings_file)());
// The launcher's error box (prints "{title}: {message}" first; the box needs a display).
void call_show_msgbox(const std::string &title, const std::string &message);

// Remote tunnel (started by main; runs in the background).
void call_start_tunnel(bool has_image_model);

// Admin mode: the supervising loop over engine processes.
void call_admin_supervisor(const Settings &default_args);

// GPU discovery and layer fitting.
void call_auto_set_backend_cli();
long long call_max_memory();
long long call_rpc_memory(); // asks the workers of the rpc setting; their free memory
void call_fetch_gpu_properties(bool testCL, bool testCU, bool testVK);
int call_fit_gpu_layers(); // reads the model files, then the layer count for the settings

// Chat adapter loading (from the chatcompletionsadapter setting) and the
// AutoGuess pick against the model's chat template.
void call_load_chat_adapter();
bool call_have_autoguess_list();
void call_autoguess_adapter(const std::string &chat_template);
std::string call_model_chat_template();

// Request translation of one dialect into the native generation request.
json call_transform_genparams(json genparams, Dialect dialect);

// Opens a web address in the user's browser.
void call_launch_webbrowser(const std::string &url, const std::string &failedmsg);

// Horde worker on a background thread.
void call_start_horde_worker();

// Runs the HTTP server; does not return.
[[noreturn]] void call_run_server(const std::string &host, int port);
