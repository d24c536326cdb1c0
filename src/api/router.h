// The router: the interface files for everybody who can reach the port, every API route
// behind the request guard.
#pragma once

#include <string>
#include <vector>

#include "api/http.h"

namespace verdok::api {

struct Route {
  std::string path;  // matched exactly, any method
  Handler handler;
};

// The API routes in the order they are registered.
std::vector<Route> apiRoutes();

// Builds the request handler for the whole URL space from routes guarded by `token`.
Handler buildRouter(std::string token, std::vector<Route> routes);

// The router of the running program: `apiRoutes()` guarded by the API token.
Handler newMux(const std::string& token);

// The request guard around one route handler: admits a request only when its "X-Token"
// equals the token, and answers a crash that escapes the handler as an error reply.
Handler auth(std::string token, Handler handler);

// The interface files, served from memory with "Cache-Control: no-store".
void serveFiles(Response& res, const Request& req);

}  // namespace verdok::api
