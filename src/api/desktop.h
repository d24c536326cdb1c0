// The small routes that connect the page to the desktop.
#pragma once

#include "api/http.h"

namespace verdok::api {

// The program's version as "/api/info" reports it.
inline constexpr const char* kVersion = "1.0.1";

void handleInfo(Response& res, Request& req);
void handleOpen(Response& res, Request& req);
void handleChooseFolder(Response& res, Request& req);

}  // namespace verdok::api
