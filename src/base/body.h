// A request body as the HTTP server hands it to the subsystems that consume it: read once,
// either raw or as a multipart form, always streamed in chunks.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace verdok {

struct FormPartHeader {
  std::string name;         // the form field name
  std::string filename;     // the file name as sent (empty for a text field)
  std::string contentType;
};

class RequestBody {
 public:
  using DataSink = std::function<Status(std::string_view chunk)>;
  using PartSink = std::function<Status(const FormPartHeader& part)>;

  virtual ~RequestBody() = default;

  // Streams the raw body into `sink`. Fails with a RequestTooLarge error once more than `cap`
  // bytes arrive, with the sink's own error when it fails, or with a reading error.
  virtual Status read(std::int64_t cap, const DataSink& sink) = 0;

  // Streams a multipart/form-data body: `onPart` for each part's header, then `onData` for each
  // chunk of that part's content. A body over `cap` bytes fails with a RequestTooLarge error;
  // a body that isn't a multipart form, or a malformed one, fails with the parser's text.
  virtual Status readForm(std::int64_t cap, const PartSink& onPart, const DataSink& onData) = 0;
};

}  // namespace verdok
