// The administration endpoints: listing the configurations an admin may
// switch to and asking the supervisor to restart with one of them. They check
// the admin password themselves and refuse silently, never with 401.
#pragma once

#include <string>

#include "common/json.h"
#include "server/handler.h"

// `authorized` tells whether the request passed the admin password check.
json admin_list_options(bool authorized);
json admin_reload_config(bool authorized, const std::string &body);

// GET "/api/admin/list_options" and POST "/api/admin/reload_config".
void serve_admin_list(ObxServerRequestHandler &h);
void serve_admin_reload(ObxServerRequestHandler &h);
