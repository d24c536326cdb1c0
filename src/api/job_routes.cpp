// The output job routes: each reads its request, calls into the jobs subsystem, and answers.
#include "api/job_routes.h"

#include <sstream>

#include "api/replies.h"
#include "jobs/jobs.h"

namespace verdok::api {

namespace {

// The settings of a new job: one JSON object read through the start body cap. A missing key
// (or null) counts as empty text or false, other keys are ignored, and anything after the
// object isn't read. Malformed JSON and wrong types fail with the JSON reader's own message.
Result<jobs::jobSettings> readJobSettings(RequestBody& body) {
  std::string text;
  auto read = body.read(jobs::startBodyCap, [&](std::string_view chunk) -> Status {
    text.append(chunk);
    return {};
  });
  if (!read) return fail(read.error());
  try {
    std::istringstream in(text);
    nlohmann::json value;
    in >> value;  // one value, not the whole stream
    jobs::jobSettings settings;
    if (value.is_null()) return settings;
    auto object = value.get<nlohmann::json::object_t>();
    auto given = [&](const char* key) -> const nlohmann::json* {
      auto it = object.find(key);
      return it == object.end() || it->second.is_null() ? nullptr : &it->second;
    };
    if (auto* v = given("folder")) settings.folder = v->get<std::string>();
    if (auto* v = given("zip")) settings.zip = v->get<bool>();
    if (auto* v = given("outDir")) settings.outDir = v->get<std::string>();
    return settings;
  } catch (const nlohmann::json::exception& e) {
    return fail(e.what());
  }
}

}  // namespace

void handleJobStart(Response& res, Request& req) {
  // 1. The settings from the body.
  auto settings = readJobSettings(req.body());
  if (!settings) return jsonErr(res, settings.error());
  // 2-5. Staging folder, id, registration and expiry.
  auto id = jobs::startJob(*settings);
  if (!id) return jsonErr(res, id.error());
  // 6. The id for the adds and the finish.
  jsonOut(res, nlohmann::json{{"job", *id}});
}

void handleJobAdd(Response& res, Request& req) {
  // 1-9. The body stored as the job's next file.
  auto count = jobs::addToJob(req.queryValue("job"), req.queryValue("name"), req.body());
  if (!count) return jsonErr(res, count.error());
  // 10. How many files the job holds now.
  jsonOut(res, nlohmann::json{{"count", *count}});
}

void handleJobFinish(Response& res, Request& req) {
  // 1-7. Everything published, or nothing; the job is gone either way.
  auto done = jobs::finishJob(req.queryValue("job"));
  if (!done) return jsonErr(res, done.error());
  jsonOut(res, result{done->files, done->dir, done->note});
}

void handleJobAbort(Response& res, Request& req) {
  jobs::abortJob(req.queryValue("job"));
  jsonOut(res, nlohmann::json{{"ok", true}});
}

}  // namespace verdok::api
