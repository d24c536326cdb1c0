// The four routes of output jobs: start, add one file, finish, abort.
#pragma once

#include "api/http.h"

namespace verdok::api {

// Body: {"folder": text, "zip": true or false, "outDir": text}. Answers {"job": id}.
void handleJobStart(Response& res, Request& req);
// Query "job" and "name"; body: the file's bytes. Answers {"count": files in the job}.
void handleJobAdd(Response& res, Request& req);
// Query "job". Publishes the job's files and answers the result record.
void handleJobFinish(Response& res, Request& req);
// Query "job". Drops the job, if there is one, and answers {"ok": true}.
void handleJobAbort(Response& res, Request& req);

}  // namespace verdok::api
