// The route handlers of the server-side tools.
#pragma once

#include "api/http.h"

namespace verdok::api {

void handleMerge(Response& res, Request& req);
void handleSplit(Response& res, Request& req);
void handleCompress(Response& res, Request& req);
void handleRotate(Response& res, Request& req);
void handleImagesToPDF(Response& res, Request& req);
void handleTextToPDF(Response& res, Request& req);

}  // namespace verdok::api
