#include "api/desktop.h"

#include "api/replies.h"
#include "intake/outdir.h"
#include "platform/platform.h"

namespace verdok::api {

void handleInfo(Response& res, Request&) {
  jsonOut(res, nlohmann::json{{"outDir", intake::defaultOutputFolder()}, {"version", kVersion}});
}

void handleOpen(Response& res, Request& req) {
  // 1. The folder or item to show; the default output folder when none is named.
  std::string path = req.queryValue("path");
  if (path.empty()) path = intake::defaultOutputFolder();
  // 2. Select the item in its folder only for exactly "1".
  bool select = req.queryValue("select") == "1";
  // 3. Hand it to the file manager, which we don't wait for.
  auto st = select ? platform::showItem(path) : platform::openFolder(path);
  if (!st) return jsonErr(res, st.error());
  jsonOut(res, nlohmann::json{{"ok", true}});
}

void handleChooseFolder(Response& res, Request&) {
  auto dir = platform::chooseFolder();
  if (!dir) return jsonErr(res, dir.error());
  jsonOut(res, nlohmann::json{{"dir", *dir}});
}

}  // namespace verdok::api
